// S3-style XML bodies: error documents and the object listing of a bucket.
// Error bodies never carry request secrets (no signature, no string to sign):
// clients log these bodies.

const XML_DECL = '<?xml version="1.0" encoding="UTF-8"?>\n';

export function escapeXml(text) {
  return String(text).replace(/[<>&"']/g, (c) => ({
    '<': '&lt;', '>': '&gt;', '&': '&amp;', '"': '&quot;', "'": '&apos;',
  })[c]);
}

// <Error> document as S3 answers it. `resource` is the request path without its query.
export function errorXml(code, message, resource, requestId) {
  return `${XML_DECL}<Error><Code>${escapeXml(code)}</Code>` +
    `<Message>${escapeXml(message)}</Message>` +
    `<Resource>${escapeXml(resource)}</Resource>` +
    `<RequestId>${escapeXml(requestId)}</RequestId></Error>`;
}

// ListObjectsV2-shaped answer without pagination. `objects`: [{key, size, etag, mtimeMs}],
// sorted by key.
export function listBucketXml(bucket, prefix, objects) {
  const contents = objects.map((o) =>
    `<Contents><Key>${escapeXml(o.key)}</Key>` +
    `<LastModified>${new Date(o.mtimeMs).toISOString()}</LastModified>` +
    `<ETag>&quot;${escapeXml(o.etag)}&quot;</ETag><Size>${o.size}</Size>` +
    '<StorageClass>STANDARD</StorageClass></Contents>').join('');
  return `${XML_DECL}<ListBucketResult xmlns="http://s3.amazonaws.com/doc/2006-03-01/">` +
    `<Name>${escapeXml(bucket)}</Name><Prefix>${escapeXml(prefix)}</Prefix>` +
    `<KeyCount>${objects.length}</KeyCount><MaxKeys>${Math.max(objects.length, 1000)}</MaxKeys>` +
    `<IsTruncated>false</IsTruncated>${contents}</ListBucketResult>`;
}
