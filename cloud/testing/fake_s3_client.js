// Test fake: a bucket in memory behind the S3 client's send(), for the commands the
// playback service sends (ListObjectsV2 with a delimiter, StartAfter and continuation;
// GetObject with a byte range and If-None-Match), answering as S3 does (1000 names a
// page, 304 for an unchanged object, 404 NoSuchKey). It counts what it is asked and what
// it hands out, so that tests can bound what a request costs.
//
// An object's bytes may be a function, called on each read, so that a bucket of many big
// manifests costs no memory until read; `fallback(key)` (bytes or null) answers reads of
// keys that were never put (not listed: for a benchmark's many alike segments); `delayMs`
// holds every answer back that long (a store's round trip).

const PAGE = 1000;

function s3Error(name, status) {
  const err = new Error(name);
  err.name = name;
  err.$metadata = { httpStatusCode: status };
  return err;
}

// The first index in sorted `keys` whose key is greater than `text` (or not less, with
// `inclusive`).
function search(keys, text, inclusive = false) {
  let lo = 0;
  let hi = keys.length;
  while (lo < hi) {
    const mid = (lo + hi) >> 1;
    if (keys[mid] < text || (!inclusive && keys[mid] === text)) lo = mid + 1; else hi = mid;
  }
  return lo;
}

function body(bytes) {
  return {
    transformToByteArray: async () => new Uint8Array(bytes),
    async* [Symbol.asyncIterator]() { yield bytes; },
    destroy() {},
  };
}

export class FakeS3Client {
  constructor({ fallback = null, delayMs = 0 } = {}) {
    this.fallback = fallback;
    this.delayMs = delayMs;
    this.objects = new Map(); // key → {bytes: Buffer | () => Buffer, etag, lastModified}
    this.sorted = null;
    this.resetCounts();
    this.gate = null;
    this.held = 0;
    this.heldWaiters = [];
  }

  // Holds every send() until the returned function is called (requests in flight).
  hold() {
    let open;
    this.gate = new Promise((resolve) => { open = resolve; });
    return () => {
      this.gate = null;
      open();
    };
  }

  // Resolves once `count` sends are held.
  whenHeld(count) {
    return new Promise((resolve) => {
      this.heldWaiters.push({ count, resolve });
      this.wakeHeldWaiters();
    });
  }

  wakeHeldWaiters() {
    this.heldWaiters = this.heldWaiters.filter((w) => (this.held >= w.count ? (w.resolve(), false) : true));
  }

  resetCounts() {
    this.counts = { lists: 0, gets: 0, notModified: 0, bytes: 0 };
  }

  put(key, bytes, { lastModified = new Date(), etag = `"${key}@${lastModified.getTime()}"` } = {}) {
    this.objects.set(key, { bytes, etag, lastModified });
    this.sorted = null;
  }

  keys() {
    this.sorted ??= [...this.objects.keys()].sort();
    return this.sorted;
  }

  async send(command) {
    if (this.gate) {
      this.held++;
      this.wakeHeldWaiters();
      await this.gate;
      this.held--;
    }
    if (this.delayMs > 0) await new Promise((resolve) => setTimeout(resolve, this.delayMs));
    const name = command.constructor.name;
    if (name === 'ListObjectsV2Command') return this.list(command.input);
    if (name === 'GetObjectCommand') return this.get(command.input);
    throw new Error(`the fake store does not answer ${name}`);
  }

  list({ Prefix = '', Delimiter, StartAfter, ContinuationToken }) {
    this.counts.lists++;
    const keys = this.keys();
    const after = ContinuationToken ?? StartAfter;
    let i = after === undefined ? search(keys, Prefix, true) : search(keys, after);
    const contents = [];
    const prefixes = [];
    let last = null;
    while (i < keys.length && keys[i].startsWith(Prefix) && contents.length + prefixes.length < PAGE) {
      const key = keys[i];
      const cut = Delimiter ? key.indexOf(Delimiter, Prefix.length) : -1;
      if (cut >= 0) {
        const folder = key.slice(0, cut + Delimiter.length);
        prefixes.push({ Prefix: folder });
        // Past every key in that folder.
        last = `${folder}\u{10FFFF}`;
        i = search(keys, last);
      } else {
        contents.push({ Key: key });
        last = key;
        i++;
      }
    }
    const more = i < keys.length && keys[i].startsWith(Prefix);
    return {
      Contents: contents, CommonPrefixes: prefixes, IsTruncated: more,
      ...(more ? { NextContinuationToken: last } : {}),
    };
  }

  get({ Key, Range, IfNoneMatch }) {
    this.counts.gets++;
    let object = this.objects.get(Key);
    if (!object) {
      const bytes = this.fallback?.(Key);
      if (!bytes) throw s3Error('NoSuchKey', 404);
      object = { bytes, etag: `"${Key}"`, lastModified: new Date(0) };
    }
    if (IfNoneMatch !== undefined && IfNoneMatch === object.etag) {
      this.counts.notModified++;
      throw s3Error('NotModified', 304);
    }
    let bytes = typeof object.bytes === 'function' ? object.bytes() : object.bytes;
    const range = Range && /^bytes=(\d+)-(\d+)$/.exec(Range);
    if (range) bytes = bytes.subarray(Number(range[1]), Number(range[2]) + 1);
    this.counts.bytes += bytes.length;
    return {
      Body: body(bytes), ETag: object.etag, LastModified: object.lastModified, ContentLength: bytes.length,
    };
  }
}
