// Device tokens: a JSON file that maps each secret token to its device id, e.g.
//   {"3f9c…e1": "accc8e0a1b2c", "77d2…90": "lobby-cam"}
// The device id becomes the first part of every object key the device may write.
import crypto, { createHash } from 'node:crypto';
import fs from 'node:fs';
import { isDeviceId } from './recording_keys.js';

const TOKEN_RE = /^[A-Za-z0-9._~-]{16,256}$/;

const digest = crypto.hash
  ? (token) => crypto.hash('sha256', token, 'base64')
  : (token) => createHash('sha256').update(token).digest('base64');

// Looks tokens up by their SHA-256, so that the time a lookup takes does not depend on
// how much of a guessed token is right (a guess's digest tells nothing of a token's),
// and stays the same for ten thousand devices as for one.
// The same form serves operators' tokens (token → operator name): `what` names the value
// in error messages.
export class TokenTable {
  constructor(map, { what = 'device id' } = {}) {
    this.byDigest = new Map();
    for (const [token, device] of Object.entries(map)) {
      if (!TOKEN_RE.test(token)) {
        throw new Error('a token must be 16 to 256 characters from A-Z a-z 0-9 . _ ~ -');
      }
      if (!isDeviceId(device)) {
        throw new Error(`a ${what} must be 1 to 64 characters from A-Z a-z 0-9 . _ -, ` +
          'and not "." or ".."');
      }
      this.byDigest.set(digest(token), device);
    }
  }

  static fromFile(file, options) {
    let map;
    try {
      map = JSON.parse(fs.readFileSync(file, 'utf8'));
    } catch (err) {
      throw new Error(`cannot read the token file ${file}: ${err.code ?? 'not valid JSON'}`);
    }
    if (map === null || typeof map !== 'object' || Array.isArray(map)) {
      throw new Error(`the token file ${file} must hold a JSON object of token to ` +
        `${options?.what ?? 'device id'}`);
    }
    return new TokenTable(map, options);
  }

  get size() { return this.byDigest.size; }

  // The device id for `token`, or null.
  deviceFor(token) {
    if (typeof token !== 'string' || token === '') return null;
    return this.byDigest.get(digest(token)) ?? null;
  }
}
