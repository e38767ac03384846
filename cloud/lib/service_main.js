// What presign.js and playback.js do alike as programs: settings from the environment
// and from the file of `--config FILE` (a bad one ends the program with status 2 and a
// message), one line once listening, and a clean stop on SIGTERM or SIGINT.
import { parseArgs } from 'node:util';
import { ConfigError, settingsOf } from './cloud_config.js';
import { createLineLog } from './line_log.js';

// The programs' log: standard output, in batches.
export const log = createLineLog();

export function fatal(name, message) {
  console.error(`${name}: ${message}`);
  process.exit(2);
}

// `read(settings)`'s result, settings being the environment over the `--config` file's;
// a ConfigError it throws ends the program.
export function settingsFromEnv(name, read) {
  let file;
  try {
    file = parseArgs({ options: { config: { type: 'string' } } }).values.config;
  } catch (err) {
    fatal(name, `${err.message} (usage: ${name}.js [--config FILE])`);
  }
  try {
    return read(settingsOf(process.env, file));
  } catch (err) {
    if (err instanceof ConfigError) fatal(name, err.message);
    throw err;
  }
}

// Starts `service` (from `make()`, which may throw) on host:port, prints
// "<name>: listening on http://host:port/ <details>", and stops it on a signal.
export async function serve(name, make, { host, port, details }) {
  let service;
  try {
    service = await make();
    await service.listen(port, host);
  } catch (err) {
    fatal(name, `cannot start: ${err?.message ?? err}`);
  }
  const shownHost = host.includes(':') ? `[${host}]` : host;
  log(`${name}: listening on http://${shownHost}:${service.server.address().port}/ ${details}`);
  log.flush();
  for (const signal of ['SIGTERM', 'SIGINT']) {
    process.once(signal, async () => {
      await service.close();
      log(`${name}: stopped`);
      process.exit(0);
    });
  }
}
