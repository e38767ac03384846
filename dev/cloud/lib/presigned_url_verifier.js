// Verifies SigV4 query-string authentication (pre-signed URLs) the way S3 does,
// by recomputing the signature with the AWS SDK's own signer and the store's
// credentials. Only the outcome leaves this module; the signature is never
// copied into an error text.
import { createHash, createHmac, timingSafeEqual } from 'node:crypto';
import { SignatureV4 } from '@smithy/signature-v4';

const ALGORITHM = 'AWS4-HMAC-SHA256';
const MAX_EXPIRES_S = 7 * 24 * 3600;
// Parameters the signer itself sets; everything else in the query is signed as it came.
const AUTH_PARAMS = ['X-Amz-Algorithm', 'X-Amz-Credential', 'X-Amz-Date', 'X-Amz-Expires',
  'X-Amz-SignedHeaders', 'X-Amz-Signature'];
const PAYLOAD_HASH_HEADER = 'x-amz-content-sha256';

// SHA-256 / HMAC-SHA256 in the shape the signer expects (update, async digest).
class Sha256 {
  constructor(secret) {
    this.hash = secret === undefined ? createHash('sha256') : createHmac('sha256', secret);
  }
  update(data) { this.hash.update(data); }
  async digest() { return new Uint8Array(this.hash.digest()); }
}

function fail(status, code, message) {
  return { kind: 'error', status, code, message };
}

function queryError(message) {
  return fail(400, 'AuthorizationQueryParametersError', message);
}

// Splits a raw query string into [name, value] pairs, percent-decoded. A '+' stays a
// '+': SigV4 clients percent-encode everything but unreserved characters.
export function parseQuery(rawQuery) {
  const pairs = [];
  for (const piece of rawQuery.split('&')) {
    if (piece === '') continue;
    const eq = piece.indexOf('=');
    const name = eq < 0 ? piece : piece.slice(0, eq);
    const value = eq < 0 ? '' : piece.slice(eq + 1);
    pairs.push([decodeURIComponent(name), decodeURIComponent(value)]);
  }
  return pairs;
}

// "20240131T235959Z" -> Date, or null.
function parseAmzDate(text) {
  const m = /^(\d{4})(\d{2})(\d{2})T(\d{2})(\d{2})(\d{2})Z$/.exec(text);
  if (!m) return null;
  const ms = Date.UTC(+m[1], +m[2] - 1, +m[3], +m[4], +m[5], +m[6]);
  const date = new Date(ms);
  // Reject dates that Date.UTC silently normalised (month 13, second 61, ...).
  if (date.toISOString().replace(/[-:]|\.\d{3}/g, '') !== text) return null;
  return date;
}

export class PresignedUrlVerifier {
  // credentials: {accessKeyId, secretAccessKey}; region: the store's region;
  // now: () => Date, the clock that decides expiry.
  constructor({ credentials, region, now = () => new Date() }) {
    this.credentials = credentials;
    this.region = region;
    this.now = now;
    this.signer = new SignatureV4({
      service: 's3', region, credentials, sha256: Sha256, uriEscapePath: false,
    });
  }

  // request: {method, rawPath (as sent, still percent-encoded), rawQuery (without '?'),
  // headers (node's lower-cased header object)}.
  // Returns {kind: 'unsigned'} | {kind: 'verified'} | {kind: 'error', status, code, message}.
  async verify({ method, rawPath, rawQuery, headers }) {
    let pairs;
    try {
      pairs = parseQuery(rawQuery);
    } catch {
      return fail(400, 'InvalidArgument', 'The query string is not validly percent-encoded.');
    }
    const auth = {};
    const rest = [];
    for (const [name, value] of pairs) {
      if (!AUTH_PARAMS.includes(name)) {
        rest.push([name, value]);
      } else if (name in auth) {
        return queryError(`${name} appears more than once.`);
      } else {
        auth[name] = value;
      }
    }
    const hasHeaderAuth = headers.authorization !== undefined;
    if (Object.keys(auth).length === 0) {
      if (hasHeaderAuth) {
        return fail(501, 'NotImplemented',
          'This store accepts only pre-signed URLs (query-string authentication).');
      }
      return { kind: 'unsigned' };
    }
    if (hasHeaderAuth) {
      return fail(400, 'InvalidArgument', 'Only one auth mechanism allowed.');
    }
    const missing = AUTH_PARAMS.filter((p) => !(p in auth));
    if (missing.length > 0) {
      return queryError('Query-string authentication version 4 requires the X-Amz-Algorithm, ' +
        'X-Amz-Credential, X-Amz-Signature, X-Amz-Date, X-Amz-SignedHeaders, and ' +
        'X-Amz-Expires parameters.');
    }
    if (auth['X-Amz-Algorithm'] !== ALGORITHM) {
      return queryError(`X-Amz-Algorithm only supports "${ALGORITHM}"`);
    }
    const signedAt = parseAmzDate(auth['X-Amz-Date']);
    if (!signedAt) {
      return queryError('X-Amz-Date must be in the ISO8601 Long Format "yyyyMMdd\'T\'HHmmss\'Z\'"');
    }
    if (!/^\d{1,7}$/.test(auth['X-Amz-Expires'])) {
      return queryError('X-Amz-Expires should be a number');
    }
    const expiresS = Number(auth['X-Amz-Expires']);
    if (expiresS > MAX_EXPIRES_S) {
      return queryError('X-Amz-Expires must be less than a week (in seconds) that is 604800');
    }

    const scope = auth['X-Amz-Credential'].split('/');
    if (scope.length !== 5) {
      return queryError('Error parsing the X-Amz-Credential parameter; ' +
        'the Credential is mal-formed; expecting "<YOUR-AKID>/YYYYMMDD/REGION/SERVICE/aws4_request".');
    }
    const [accessKeyId, scopeDate, scopeRegion, scopeService, terminator] = scope;
    if (scopeDate !== auth['X-Amz-Date'].slice(0, 8)) {
      return queryError('Error parsing the X-Amz-Credential parameter; ' +
        'the credential date does not match X-Amz-Date.');
    }
    if (scopeRegion !== this.region) {
      return queryError('Error parsing the X-Amz-Credential parameter; ' +
        `the region is wrong; expecting '${this.region}'`);
    }
    if (scopeService !== 's3' || terminator !== 'aws4_request') {
      return queryError('Error parsing the X-Amz-Credential parameter; ' +
        'incorrect service or terminal "aws4_request".');
    }
    if (accessKeyId !== this.credentials.accessKeyId) {
      return fail(403, 'InvalidAccessKeyId',
        'The AWS Access Key Id you provided does not exist in our records.');
    }
    if (this.now().getTime() > signedAt.getTime() + expiresS * 1000) {
      return fail(403, 'AccessDenied', 'Request has expired');
    }

    const signedHeaderNames = auth['X-Amz-SignedHeaders'].split(';');
    if (!signedHeaderNames.includes('host')) {
      return queryError('The host header must be signed.');
    }
    const signedHeaders = {};
    for (const name of signedHeaderNames) {
      const value = headers[name];
      // A signed header that did not come along makes the signature fail below.
      if (typeof value === 'string') signedHeaders[name] = value;
      else if (Array.isArray(value)) signedHeaders[name] = value.join(',');
    }
    // Pre-signed URLs always sign an unsigned payload; the signer reads the payload hash
    // from this header, which must itself stay out of the signed headers and the query.
    const extraHeaders = signedHeaderNames.includes(PAYLOAD_HASH_HEADER) ?
      {} : { [PAYLOAD_HASH_HEADER]: 'UNSIGNED-PAYLOAD' };
    const query = {};
    for (const [name, value] of rest) {
      if (Object.hasOwn(query, name)) {
        query[name] = [].concat(query[name], value);
      } else {
        query[name] = value;
      }
    }

    const resigned = await this.signer.presign({
      method,
      protocol: 'http:',
      hostname: 'localhost',
      path: rawPath,
      query,
      headers: { ...signedHeaders, ...extraHeaders },
    }, {
      signingDate: signedAt,
      expiresIn: expiresS,
      signableHeaders: new Set(signedHeaderNames),
      unsignableHeaders: new Set(Object.keys(extraHeaders)),
      unhoistableHeaders: new Set([...signedHeaderNames, ...Object.keys(extraHeaders)]),
    });
    const expected = Buffer.from(resigned.query['X-Amz-Signature']);
    const provided = Buffer.from(auth['X-Amz-Signature']);
    const sameHeaders = resigned.query['X-Amz-SignedHeaders'] === auth['X-Amz-SignedHeaders'];
    if (!sameHeaders || expected.length !== provided.length ||
        !timingSafeEqual(expected, provided)) {
      return fail(403, 'SignatureDoesNotMatch',
        'The request signature we calculated does not match the signature you provided. ' +
        'Check your key and signing method.');
    }
    return { kind: 'verified' };
  }
}
