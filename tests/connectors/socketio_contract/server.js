// A real socket.io server over TLS for the contract test of the alert-box
// client. Usage: node server.js <2|4> <cert.pem> <key.pem>
// Prints the port it listens on, then for every client that joins the
// default namespace emits two "event" packets (a Streamlabs tip each) after
// a few heartbeats have passed.
'use strict';
const fs = require('fs');
const https = require('https');

const [major, certFile, keyFile] = process.argv.slice(2);
const server = https.createServer({ cert: fs.readFileSync(certFile), key: fs.readFileSync(keyFile) });
const options = { pingInterval: 300, pingTimeout: 400, transports: ['websocket'] };
const io = major === '2' ? require('socket.io-v2')(server, options) : new (require('socket.io').Server)(server, options);

io.on('connection', (socket) => {
  if (socket.handshake.query.token !== 'contract-socket-token') {
    socket.disconnect(true);
    return;
  }
  let sent = 0;
  const timer = setInterval(() => {
    sent += 1;
    socket.emit('event', {
      type: 'donation',
      for: 'streamlabs',
      message: [{ _id: `contract-${major}-${sent}`, amount: '2.50', currency: 'usd', name: 'Contract' }],
    });
    if (sent === 2) clearInterval(timer);
  }, 1000);
  socket.on('disconnect', () => clearInterval(timer));
});

server.listen(0, '127.0.0.1', () => {
  process.stdout.write(`${server.address().port}\n`);
});
