// listen() and close() of the local cloud's HTTP servers, as promises.

// {server, listen(port, host) → the port it got, close() → once every connection is gone}
export function listenerOf(server) {
  return {
    server,
    listen(port, host) {
      return new Promise((resolve, reject) => {
        server.once('error', reject);
        server.listen(port, host, () => {
          server.off('error', reject);
          resolve(server.address().port);
        });
      });
    },
    close() {
      return new Promise((resolve) => {
        server.close(() => resolve());
        server.closeAllConnections();
      });
    },
  };
}
