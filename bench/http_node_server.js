// A peer of the HTTP benchmark: Node's net module doing what http_server.lua
// does (read a request to its blank line, answer it with 1 KiB, then close).
//   node bench/http_node_server.js [PORT] [REQUESTS]
// Prints "port N" once it listens; with REQUESTS it ends after that many
// answers have been handed to the kernel whole.
"use strict";
const net = require("net");

const port = Number(process.argv[2] || 0);
const limit = Number(process.argv[3] || 0);
const response = Buffer.from(
  "HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 1024\r\n\r\n" + "x".repeat(1024));
let served = 0;

const server = net.createServer({ noDelay: true }, (socket) => {
  let request = "";
  let answered = false;
  socket.setEncoding("latin1");
  socket.on("data", (data) => {
    if (answered) return;
    request += data;
    if (!request.includes("\r\n\r\n")) return;
    answered = true;
    // The answer, then our side's close; the callback runs once it is written.
    socket.end(response, () => {
      served += 1;
      // Connections the load generator opened beyond its count end with us.
      if (limit && served >= limit) process.exit(0);
    });
  });
  socket.on("error", () => socket.destroy());
});

server.listen({ host: "127.0.0.1", port, backlog: 512 }, () => {
  process.stdout.write(`port ${server.address().port}\n`);
});
