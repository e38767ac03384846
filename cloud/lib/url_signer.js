// Pre-signed URLs (AWS Signature Version 4, query-string form), signed here rather than
// by the SDK's presigner, which costs a promise, a request object and a middleware stack
// per URL (about 0.5 ms of CPU): a day's playlist holds thousands of GET URLs and the
// presign service answers thousands of requests a second. The signing key is derived
// once per day, region and secret; each URL then costs one SHA-256 and one HMAC.
//
// GET URLs sign the host alone (the playback service's segment URIs). PUT URLs also sign
// the Content-Type, so that a device can store an object only as the type it was given,
// and are written exactly as the SDK's presigner writes them (X-Amz-Content-Sha256 and
// x-id among the parameters, all sorted), so that any S3 store takes them as it takes
// the SDK's.
import crypto, { createHash, createHmac } from 'node:crypto';

const hmac = (key, text) => createHmac('sha256', key).update(text).digest();
// One call instead of a hash object per URL: a third of the time (Node 20.12 on).
const sha256Hex = crypto.hash
  ? (text) => crypto.hash('sha256', text)
  : (text) => createHash('sha256').update(text).digest('hex');

// RFC 3986 unreserved characters stay; everything else is %XX of its UTF-8 bytes
// (encodeURIComponent leaves five more as they are).
const encodePart = (text) => encodeURIComponent(text)
  .replace(/[!'()*]/g, (c) => `%${c.charCodeAt(0).toString(16).toUpperCase()}`);
const encodePath = (text) => text.split('/').map(encodePart).join('/');
const byName = ([a], [b]) => (a < b ? -1 : a > b ? 1 : 0);
const queryOf = (params) => params.map(([k, v]) => `${k}=${v}`).join('&');

// "20261217T075000Z" and "20261217" for a Date.
function amzDate(date) {
  const iso = date.toISOString().replace(/[-:]/g, '').replace(/\.\d{3}/, '');
  return { stamp: iso, day: iso.slice(0, 8) };
}

// options: bucket, region, endpoint (optional; without it AWS's virtual-hosted URLs),
// forcePathStyle.
export class UrlSigner {
  constructor({ bucket, region, endpoint, forcePathStyle }) {
    this.bucket = bucket;
    this.region = region;
    if (endpoint) {
      const url = new URL(endpoint);
      this.origin = url.origin;
      this.host = url.host;
      this.pathStyle = forcePathStyle !== false;
      if (!this.pathStyle) {
        this.host = `${bucket}.${url.host}`;
        this.origin = `${url.protocol}//${this.host}`;
      }
    } else {
      this.pathStyle = Boolean(forcePathStyle);
      this.host = this.pathStyle ? `s3.${region}.amazonaws.com` : `${bucket}.s3.${region}.amazonaws.com`;
      this.origin = `https://${this.host}`;
    }
    this.bucketPath = this.pathStyle ? `/${encodePart(this.bucket)}` : '';
    this.keyCache = { id: null, key: null };
  }

  signingKey(secret, day) {
    const id = `${day}/${this.region}/${createHash('sha256').update(secret).digest('hex')}`;
    if (this.keyCache.id !== id) {
      const kDate = hmac(`AWS4${secret}`, day);
      const kRegion = hmac(kDate, this.region);
      const kService = hmac(kRegion, 's3');
      this.keyCache = { id, key: hmac(kService, 'aws4_request') };
    }
    return this.keyCache.key;
  }

  // The parts every URL of one signing time shares.
  common({ credentials, date, expiresS }) {
    const { stamp, day } = amzDate(date);
    const scope = `${day}/${this.region}/s3/aws4_request`;
    return {
      stamp,
      scope,
      key: this.signingKey(credentials.secretAccessKey, day),
      params: [
        ['X-Amz-Algorithm', 'AWS4-HMAC-SHA256'],
        ['X-Amz-Credential', encodePart(`${credentials.accessKeyId}/${scope}`)],
        ['X-Amz-Date', stamp],
        ['X-Amz-Expires', String(expiresS)],
        ...(credentials.sessionToken ? [['X-Amz-Security-Token', encodePart(credentials.sessionToken)]] : []),
      ],
    };
  }

  // A function that makes the URL that GETs a key until `expiresS` seconds after `date`.
  // Everything but the key's path is computed once, for the URIs of a whole playlist.
  // credentials: {accessKeyId, secretAccessKey, sessionToken?}.
  signerFor(options) {
    const { stamp, scope, key, params } = this.common(options);
    const query = queryOf([...params, ['X-Amz-SignedHeaders', 'host']].sort(byName));
    const tail = `\n${query}\nhost:${this.host}\n\nhost\nUNSIGNED-PAYLOAD`;
    const head = `AWS4-HMAC-SHA256\n${stamp}\n${scope}\n`;
    return (objectKey) => {
      const path = `${this.bucketPath}/${encodePath(objectKey)}`;
      const hash = sha256Hex(`GET\n${path}${tail}`);
      const signature = createHmac('sha256', key).update(head + hash).digest('hex');
      return `${this.origin}${path}?${query}&X-Amz-Signature=${signature}`;
    };
  }

  sign(objectKey, options) {
    return this.signerFor(options)(objectKey);
  }

  // A function (objectKey, contentType) → the URL that PUTs the key with that
  // Content-Type until `expiresS` seconds after `date`.
  putSignerFor(options) {
    const { stamp, scope, key, params } = this.common(options);
    const signed = [...params, ['X-Amz-Content-Sha256', 'UNSIGNED-PAYLOAD'],
      ['X-Amz-SignedHeaders', 'content-type%3Bhost'], ['x-id', 'PutObject']].sort(byName);
    const canonicalQuery = queryOf(signed);
    const head = `AWS4-HMAC-SHA256\n${stamp}\n${scope}\n`;
    const tail = `\nhost:${this.host}\n\ncontent-type;host\nUNSIGNED-PAYLOAD`;
    // The signature takes its place in the sorted parameters.
    const split = signed.findIndex(([name]) => name > 'X-Amz-Signature');
    const before = queryOf(signed.slice(0, split));
    const after = queryOf(signed.slice(split));
    return (objectKey, contentType) => {
      const path = `${this.bucketPath}/${encodePath(objectKey)}`;
      const canonical = `PUT\n${path}\n${canonicalQuery}\ncontent-type:${contentType.trim()}${tail}`;
      const hash = sha256Hex(canonical);
      const signature = createHmac('sha256', key).update(head + hash).digest('hex');
      return `${this.origin}${path}?${before}&X-Amz-Signature=${signature}&${after}`;
    };
  }
}
