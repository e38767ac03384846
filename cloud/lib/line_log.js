// Log lines to standard output, written in batches: a service answering thousands of
// requests a second logs a line for each, and one write per line cost a fifth of its
// time. The lines logged in one turn of the event loop are written together at its end
// (no timer: an idle service is not woken again to write), and at once when the batch
// grows past MAX_BATCH_BYTES or the process exits.
const MAX_BATCH_BYTES = 64 * 1024;

export function createLineLog(write = (text) => process.stdout.write(text)) {
  let batch = '';
  let pending = null;
  const flush = () => {
    if (pending) clearImmediate(pending);
    pending = null;
    if (batch === '') return;
    const text = batch;
    batch = '';
    write(text);
  };
  process.on('exit', flush);
  const log = (line) => {
    batch += `${line}\n`;
    if (batch.length > MAX_BATCH_BYTES) flush();
    else pending ??= setImmediate(flush);
  };
  log.flush = flush;
  return log;
}
