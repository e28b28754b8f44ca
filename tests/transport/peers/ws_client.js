// Talks to an echoing server with Node's ws. Arguments: the URL, and the compression options as JSON.
const assert = require('assert');
const { once } = require('events');
const WebSocket = require('ws');

async function main(url, options) {
  const ws = new WebSocket(url, { perMessageDeflate: { threshold: 0, ...JSON.parse(options) } });
  const upgraded = once(ws, 'upgrade');
  await once(ws, 'open');
  const [{ socket, headers }] = await upgraded;

  // The first byte is the header word of a plain message.
  const text = Buffer.from('\0' + Array.from({ length: 20000 }, (_, i) => `line ${i % 500}`).join());
  for (let i = 0; i < 3; ++i) {
    ws.send(text);
    assert(text.equals((await once(ws, 'message'))[0]));
  }
  const compressed = count => count < text.length;
  const traffic = `sent ${compressed(socket.bytesWritten)}, received ${compressed(socket.bytesRead)}`;

  const answers = Promise.all([once(ws, 'pong'), once(ws, 'message')]);
  ws.send(text.subarray(0, 1000), { fin: false });
  ws.ping('between');
  ws.send(text.subarray(1000), { fin: true });
  const [[pong], [joined]] = await answers;
  assert.equal(pong, 'between');
  assert(text.equals(joined));

  ws.close();
  const [code] = await once(ws, 'close');
  console.log(`${headers['sec-websocket-extensions']}: ${traffic}, closed ${code}`);
}

main(...process.argv.slice(2));
