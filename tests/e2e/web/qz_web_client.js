// A web client of QZ for a page, in plain JavaScript.
//
//     const node = await QZWeb.connect("ws://127.0.0.1:2097", "echo");
//     const answer = await node.ask("Hello");
//     node.close();
//
// The page declares itself a node of its own pool on the hypervisor's WebSocket port and asks there for a node of
// another pool. The hypervisor answers with the URL of that node's own WebSocket port, and the page talks to the
// node there. Every message is one binary WebSocket message: a header word of 1 or 4 bytes, then UTF-8 text,
// which for the hypervisor is a JSON object whose member "_" names it.
"use strict";

const QZWeb = (() => {
  const Type = { message: 0, control: 2, request: 3, answer: 4, endOfRequest: 5 };
  /// Types whose header word carries a 24-bit request number, and so takes 4 bytes.
  const numbered = new Set([3, 4, 5, 7]);
  const binaryFlag = 0x80;
  const longFlag = 0x40;
  const traceFlag = 0x20;
  const waitMs = 20000;

  function encode(type, text, number = 0) {
    const head = numbered.has(type) ? [type, (number >> 16) & 255, (number >> 8) & 255, number & 255] : [type];
    const body = new TextEncoder().encode(text);
    const bytes = new Uint8Array(head.length + body.length);
    bytes.set(head);
    bytes.set(body, head.length);
    return bytes;
  }

  function decode(buffer) {
    const bytes = new Uint8Array(buffer);
    const first = bytes[0];
    const type = first & 31;
    const size = first & longFlag ? 8 : numbered.has(type) ? 4 : 1;
    const number = size > 1 ? (bytes[1] << 16) | (bytes[2] << 8) | bytes[3] : 0;
    let start = size;
    if (first & traceFlag) {
      // A flag byte; 1 is followed by the trace, a 32-bit little-endian count and that many bytes.
      start += bytes[start] === 1 ? 5 + new DataView(buffer).getUint32(start + 1, true) : 1;
    }
    const payload = bytes.subarray(start);
    const message = { type, number, binary: Boolean(first & binaryFlag), payload };
    if (!message.binary) message.text = new TextDecoder().decode(payload);
    if (!message.binary && (type === Type.message || type === Type.control)) {
      try {
        message.json = JSON.parse(message.text);
      } catch {
        // A plain text, not an order.
      }
    }
    return message;
  }

  /// A WebSocket whose messages are taken in order with `receive`. Every wait ends, in a message or an error.
  class Link {
    static open(url) {
      return new Promise((resolve, reject) => {
        const socket = new WebSocket(url);
        socket.binaryType = "arraybuffer";
        const timer = setTimeout(() => reject(new Error(`no answer from ${url}`)), waitMs);
        socket.onopen = () => {
          clearTimeout(timer);
          resolve(new Link(socket));
        };
        socket.onerror = () => {
          clearTimeout(timer);
          reject(new Error(`cannot connect to ${url}`));
        };
      });
    }

    constructor(socket) {
      this.socket = socket;
      this.inbox = [];
      this.waiter = null;
      this.closed = false;
      socket.onmessage = (event) => {
        this.inbox.push(decode(event.data));
        this.wake();
      };
      socket.onclose = () => {
        this.closed = true;
        this.wake();
      };
    }

    send(type, text, number) {
      this.socket.send(encode(type, text, number));
    }

    sendJson(type, object) {
      this.send(type, JSON.stringify(object));
    }

    /// Takes the oldest message for which `wanted` holds, waiting for it if need be.
    receive(wanted, what) {
      return new Promise((resolve, reject) => {
        const timer = setTimeout(() => finish(new Error(`no ${what} came`)), waitMs);
        const finish = (error, message) => {
          clearTimeout(timer);
          this.waiter = null;
          error ? reject(error) : resolve(message);
        };
        this.waiter = () => {
          const found = this.inbox.findIndex(wanted);
          if (found >= 0) return finish(null, this.inbox.splice(found, 1)[0]);
          if (this.closed) finish(new Error(`the connection closed before ${what}`));
        };
        this.waiter();
      });
    }

    wake() {
      if (this.waiter) this.waiter();
    }

    close() {
      this.socket.close();
    }
  }

  const named = (name) => (message) => message.json && message.json._ === name;

  /// 25 characters, as the uids of nodes are.
  function freshUid() {
    const alphabet = "0123456789abcdefghijklmnopqrstuvwxyz";
    return "c" + Array.from(crypto.getRandomValues(new Uint8Array(24)), (n) => alphabet[n % 36]).join("");
  }

  /// A node of `pool`, reached through the hypervisor at `url`. `ownPool` names the page's own node.
  async function connect(url, pool, ownPool = "web.page") {
    const hypervisor = await Link.open(url);
    try {
      const uid = freshUid();
      hypervisor.sendJson(Type.message, { _: "createNode", pool: ownPool, uuid: uid, uniqueName: `${uid}/1` });
      await hypervisor.receive(named("setId"), "setId");

      hypervisor.sendJson(Type.message, { _: "id?", pool, uniqueId: 1, timeout: waitMs / 1000 });
      const selected = await hypervisor.receive((m) => named("id!")(m) && m.json.uniqueId === 1, "id!");
      if ("status" in selected.json) throw new Error(`the hypervisor refused: ${selected.text}`);
      // The order names the node's WebSocket port; its "name" is our own id on the hypervisor.
      const order = await hypervisor.receive(named("connect!"), "connect!");
      if (!order.json.url) throw new Error(`no URL to connect to: ${order.text}`);

      const node = await Link.open(order.json.url);
      const introduction = { _: "setPool", pool: ownPool, uniqueName: order.json.uniqueName, ...order.json.name };
      if (order.json.replyId) introduction.replyId = order.json.replyId;
      node.sendJson(Type.control, introduction);
      return new Node(hypervisor, node);
    } catch (error) {
      hypervisor.close();
      throw error;
    }
  }

  class Node {
    constructor(hypervisor, node) {
      this.hypervisor = hypervisor;
      this.node = node;
      this.lastRequest = 0;
    }

    /// Sends `text` as a request and returns the node's first answer, once the request is over.
    async ask(text) {
      const number = ++this.lastRequest;
      this.node.send(Type.request, text, number);
      const ours = (type) => (message) => message.type === type && message.number === number;
      const answer = await this.node.receive(ours(Type.answer), "answer");
      await this.node.receive(ours(Type.endOfRequest), "end of the request");
      return answer.binary ? answer.payload : answer.text;
    }

    close() {
      this.node.close();
      this.hypervisor.close();
    }
  }

  return { connect };
})();
