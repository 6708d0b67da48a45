// The sending half of a raw peer's flood (raw_peer.mjs), in a process of its
// own: tens of thousands of datagrams a second keep a Node.js thread busy,
// and in the test's own process they would hold back everything else the
// test does (its WebDriver requests, its timers, the exit of the program)
// by seconds, and more the more the machine is loaded. The peer hands over
// its data socket; what arrives on it meanwhile goes back to the peer.
import { dataPacket } from './rtp_data.mjs';

// A peer that is gone ends its flood.
process.once('disconnect', () => process.exit(0));
process.once('message', (job, socket) => {
  socket.on('message', (buf, rinfo) =>
    process.send({ packet: buf.toString('base64'), port: rinfo.port, address: rinfo.address }));
  const message = new Function(`return (${job.message});`)();
  const start = Date.now();
  let sent = 0;
  let seq = job.seq;
  const timer = setInterval(() => {
    const elapsed = Math.min(Date.now() - start, job.ms);
    for (const due = Math.floor((elapsed * job.perSecond) / 1000); sent < due; sent++) {
      seq = (seq + 1) & 0xffff;
      socket.send(dataPacket(seq, job.ssrc, message(sent)), job.port, job.address);
    }
    if (elapsed >= job.ms) {
      clearInterval(timer);
      process.send({ sent, seq }, () => {
        socket.close();
        process.disconnect();
      });
    }
  }, 5);
});
