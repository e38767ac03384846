// Pre-signed GET URLs (AWS Signature Version 4, query-string form) for many objects at
// once: a day's playlist holds thousands of them, and the SDK's presigner costs a
// promise and a request object per URL. The signing key is derived once per day,
// region and secret; each URL then costs one SHA-256 and one HMAC.
import { createHash, createHmac } from 'node:crypto';

const hmac = (key, text) => createHmac('sha256', key).update(text).digest();

// RFC 3986 unreserved characters stay; everything else is %XX of its UTF-8 bytes
// (encodeURIComponent leaves five more as they are).
const encodePart = (text) => encodeURIComponent(text)
  .replace(/[!'()*]/g, (c) => `%${c.charCodeAt(0).toString(16).toUpperCase()}`);
const encodePath = (text) => text.split('/').map(encodePart).join('/');

// "20261217T075000Z" and "20261217" for a Date.
function amzDate(date) {
  const iso = date.toISOString().replace(/[-:]/g, '').replace(/\.\d{3}/, '');
  return { stamp: iso, day: iso.slice(0, 8) };
}

// options: bucket, region, endpoint (optional; without it AWS's virtual-hosted URLs),
// forcePathStyle.
export class GetUrlSigner {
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

  // A function that makes the URL that GETs a key until `expiresS` seconds after `date`.
  // Everything but the key's path is computed once, for the URIs of a whole playlist.
  // credentials: {accessKeyId, secretAccessKey, sessionToken?}.
  signerFor({ credentials, date, expiresS }) {
    const { stamp, day } = amzDate(date);
    const scope = `${day}/${this.region}/s3/aws4_request`;
    const params = [
      ['X-Amz-Algorithm', 'AWS4-HMAC-SHA256'],
      ['X-Amz-Credential', `${credentials.accessKeyId}/${scope}`],
      ['X-Amz-Date', stamp],
      ['X-Amz-Expires', String(expiresS)],
      ...(credentials.sessionToken ? [['X-Amz-Security-Token', credentials.sessionToken]] : []),
      ['X-Amz-SignedHeaders', 'host'],
    ];
    const query = params.map(([k, v]) => [encodePart(k), encodePart(v)])
      .sort(([a], [b]) => (a < b ? -1 : a > b ? 1 : 0))
      .map(([k, v]) => `${k}=${v}`).join('&');
    const bucketPath = this.pathStyle ? `/${encodePart(this.bucket)}` : '';
    const tail = `\n${query}\nhost:${this.host}\n\nhost\nUNSIGNED-PAYLOAD`;
    const head = `AWS4-HMAC-SHA256\n${stamp}\n${scope}\n`;
    const key = this.signingKey(credentials.secretAccessKey, day);
    return (objectKey) => {
      const path = `${bucketPath}/${encodePath(objectKey)}`;
      const hash = createHash('sha256').update(`GET\n${path}${tail}`).digest('hex');
      const signature = createHmac('sha256', key).update(head + hash).digest('hex');
      return `${this.origin}${path}?${query}&X-Amz-Signature=${signature}`;
    };
  }

  sign(objectKey, options) {
    return this.signerFor(options)(objectKey);
  }
}
