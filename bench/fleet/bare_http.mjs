// The baseline of the presign service's rate: Node's own HTTP server reading a POST body
// and answering a fixed JSON of the size of a presign answer, nothing else. Prints
// "bare: listening on <port>".
import http from 'node:http';

const answer = Buffer.from(JSON.stringify({
  bucket: 'quillbox',
  segments: [{ ts: 1700000000000, key: 'cam-00001/1700000000000/1700000000000.m4s', url: 'x'.repeat(400) }],
  manifest: { key: 'cam-00001/1700000000000/manifest.json', url: 'x'.repeat(400) },
}));

const server = http.createServer((req, res) => {
  const chunks = [];
  req.on('data', (c) => chunks.push(c));
  req.on('end', () => {
    res.writeHead(200, { 'Content-Type': 'application/json', 'Content-Length': answer.length }).end(answer);
  });
});
server.listen(0, '127.0.0.1', () => console.log(`bare: listening on ${server.address().port}`));
process.once('SIGTERM', () => process.exit(0));
