// A server on Node's ws that puts a greeting in the same packet as its answer to the upgrade.
const http = require('http');
const { WebSocketServer } = require('ws');

const upgrader = new WebSocketServer({ noServer: true });
const server = http.createServer().on('upgrade', (request, socket, head) => {
  socket.cork();
  upgrader.handleUpgrade(request, socket, head, ws => {
    ws.on('error', () => {});
    ws.send(`${request.url} for ${request.headers.host} and ${request.headers['x-guest']}`);
    socket.uncork();
  });
});
server.listen(0, '127.0.0.1', () => console.log(`port ${server.address().port}`));
