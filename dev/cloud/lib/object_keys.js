// Maps S3 object keys onto files below a bucket folder. Keys come from the network,
// so a key must never name a path outside its bucket folder.
import path from 'node:path';

export const MAX_KEY_BYTES = 1024;

// Returns the absolute file path for `key` below `bucketDir`, or an error text.
// Keys whose '/'-separated parts are empty, "." or "..", or that hold a NUL or a
// backslash, are refused: a folder tree cannot store them faithfully.
export function objectFilePath(bucketDir, key) {
  if (key === '') return { error: 'the object key is empty' };
  if (Buffer.byteLength(key) > MAX_KEY_BYTES) return { error: 'the object key is too long' };
  if (/[\0\\]/.test(key)) return { error: 'the object key holds a NUL or a backslash' };
  const parts = key.split('/');
  if (parts.some((p) => p === '' || p === '.' || p === '..')) {
    return { error: 'the object key has an empty, "." or ".." part' };
  }
  const root = path.resolve(bucketDir);
  const file = path.resolve(root, ...parts);
  if (!file.startsWith(root + path.sep)) return { error: 'the object key leaves its bucket' };
  return { file };
}

// The key of a file below `bucketDir` (inverse of objectFilePath).
export function keyOfFile(bucketDir, file) {
  return path.relative(path.resolve(bucketDir), file).split(path.sep).join('/');
}
