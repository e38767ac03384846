// What was made of an object's bytes (a parsed manifest, a segment's duration), kept by
// the object's key and ETag: a read that sends the ETag back (If-None-Match) and gets
// 304 reuses it without reading or parsing the bytes again. Every answer still comes
// from the bucket at that moment; the cache only saves the work, so replicas behind a
// load balancer answer alike.
//
// Bounded by entries and by weight (what the caller counts an entry as, e.g. the
// segments of a manifest); the least recently used go first.
export class EtagCache {
  constructor({ maxEntries = 20_000, maxWeight = 8_000_000 } = {}) {
    this.maxEntries = maxEntries;
    this.maxWeight = maxWeight;
    this.entries = new Map(); // key → {etag, value, weight}; insertion order = use order
    this.weight = 0;
  }

  // The entry for `key` ({etag, value}), or undefined; counts as a use.
  get(key) {
    const entry = this.entries.get(key);
    if (entry) {
      this.entries.delete(key);
      this.entries.set(key, entry);
    }
    return entry;
  }

  set(key, etag, value, weight = 1) {
    this.delete(key);
    if (!etag || weight > this.maxWeight) return;
    this.entries.set(key, { etag, value, weight });
    this.weight += weight;
    for (const [oldest, entry] of this.entries) {
      if (this.entries.size <= this.maxEntries && this.weight <= this.maxWeight) break;
      this.entries.delete(oldest);
      this.weight -= entry.weight;
    }
  }

  delete(key) {
    const entry = this.entries.get(key);
    if (entry) {
      this.entries.delete(key);
      this.weight -= entry.weight;
    }
  }

  get size() { return this.entries.size; }
}
