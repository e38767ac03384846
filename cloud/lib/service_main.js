// What presign.js and playback.js do alike as programs: settings from the environment
// (a bad one ends the program with status 2 and a message), one line once listening,
// and a clean stop on SIGTERM or SIGINT.
import { ConfigError } from './cloud_config.js';

export function fatal(name, message) {
  console.error(`${name}: ${message}`);
  process.exit(2);
}

// `read(env)`'s result; a ConfigError it throws ends the program.
export function settingsFromEnv(name, read) {
  try {
    return read(process.env);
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
  console.log(`${name}: listening on http://${shownHost}:${service.server.address().port}/ ${details}`);
  for (const signal of ['SIGTERM', 'SIGINT']) {
    process.once(signal, async () => {
      await service.close();
      console.log(`${name}: stopped`);
      process.exit(0);
    });
  }
}
