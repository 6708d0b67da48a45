// A scripted AppleMIDI workstation on two loopback UDP ports (control P, data
// P + 1), written for the tests from the public packet layouts: it accepts
// invitations (IN → OK), answers clock sync (CK 0 → CK 1), records every
// packet it receives with its source port, and sends MIDI as RTP-MIDI data
// packets without a journal. No dependencies beyond Node.
import { fork } from 'node:child_process';
import dgram from 'node:dgram';
import { fileURLToPath } from 'node:url';

import { dataPacket } from './rtp_data.mjs';

const CMD = (s) => (s.charCodeAt(0) << 8) | s.charCodeAt(1);

function bindPair(port) {
  return new Promise((resolve, reject) => {
    const control = dgram.createSocket('udp4');
    const data = dgram.createSocket('udp4');
    let pending = 2;
    const fail = (e) => {
      control.close();
      data.close();
      reject(e);
    };
    control.once('error', fail);
    data.once('error', fail);
    const ok = () => {
      if (--pending === 0) {
        control.off('error', fail);
        data.off('error', fail);
        resolve({ control, data });
      }
    };
    control.bind(port, '127.0.0.1', ok);
    data.bind(port + 1, '127.0.0.1', ok);
  });
}

/** Starts a peer on a free even port pair; `name` is its session name. */
export async function startRawPeer({ name = 'Raw DAW', answer = true } = {}) {
  let sockets = null;
  let port = 0;
  for (let attempt = 0; attempt < 50 && !sockets; attempt++) {
    port = 20000 + 2 * Math.floor(Math.random() * 10000);
    try {
      sockets = await bindPair(port);
    } catch {
      sockets = null;
    }
  }
  if (!sockets) throw new Error('no free UDP port pair');
  const ssrc = (0x10000000 + Math.floor(Math.random() * 0x0fffffff)) >>> 0;
  const packets = []; // { socket: 'control'|'data', from, kind, ... }
  const midi = []; // MIDI messages received in data packets
  let seq = Math.floor(Math.random() * 60000);
  let remoteData = null;
  const senders = new Set(); // flood_sender.mjs processes

  const onPacket = (which) => (buf, rinfo) => {
    if (buf.length >= 4 && buf[0] === 0xff && buf[1] === 0xff) {
      const cmd = String.fromCharCode(buf[2], buf[3]);
      const rec = { socket: which, from: rinfo.port, kind: cmd };
      if (cmd === 'IN' || cmd === 'OK' || cmd === 'NO' || cmd === 'BY') {
        rec.token = buf.readUInt32BE(8);
        rec.ssrc = buf.readUInt32BE(12);
        if (buf.length > 16) rec.name = buf.subarray(16, buf.indexOf(0, 16) < 0 ? buf.length : buf.indexOf(0, 16)).toString('utf8');
      } else if (cmd === 'CK') {
        rec.ssrc = buf.readUInt32BE(4);
        rec.count = buf[8];
      }
      packets.push(rec);
      const sock = which === 'control' ? sockets.control : sockets.data;
      if (cmd === 'IN' && answer) {
        const nameBuf = Buffer.from(name + '\0', 'utf8');
        const ok = Buffer.alloc(16);
        ok.writeUInt16BE(0xffff, 0);
        ok.writeUInt16BE(CMD('OK'), 2);
        ok.writeUInt32BE(2, 4);
        ok.writeUInt32BE(rec.token, 8);
        ok.writeUInt32BE(ssrc, 12);
        sock.send(Buffer.concat([ok, nameBuf]), rinfo.port, rinfo.address);
        if (which === 'data') remoteData = { port: rinfo.port, address: rinfo.address };
      } else if (cmd === 'CK' && rec.count === 0) {
        const ck = Buffer.alloc(36);
        buf.copy(ck, 0, 0, 36);
        ck.writeUInt32BE(ssrc, 4);
        ck[8] = 1;
        ck.writeBigUInt64BE(BigInt(Date.now()) * 10n, 20);
        sock.send(ck, rinfo.port, rinfo.address);
      }
      return;
    }
    // RTP-MIDI data packet: 12-byte RTP header, then the MIDI command section.
    if (which !== 'data' || buf.length < 13 || (buf[0] & 0xc0) !== 0x80) return;
    let i = 12;
    const flags = buf[i];
    let len = flags & 0x0f;
    if (flags & 0x80) len = ((flags & 0x0f) << 8) | buf[++i];
    i++;
    const end = Math.min(buf.length, i + len);
    const list = [...buf.subarray(i, end)];
    packets.push({ socket: 'data', from: rinfo.port, kind: 'MIDI', list, journal: (flags & 0x40) !== 0 });
    midi.push(...splitCommands(list, (flags & 0x20) !== 0));
  };
  sockets.control.on('message', onPacket('control'));
  sockets.data.on('message', onPacket('data'));

  return {
    port,
    ssrc,
    packets,
    midi,
    /** Sends one MIDI message to the program's data port. */
    send(bytes) {
      if (!remoteData) throw new Error('no data invitation seen yet');
      sockets.data.send(nextPacket(bytes), remoteData.port, remoteData.address);
    },
    /**
     * Sends `perSecond` messages a second, one per packet, for `ms`
     * milliseconds: `message(i)` gives the i-th. Resolves to the number sent.
     * The sending keeps pace by the clock, in slices of 5 ms, in a process
     * of its own (flood_sender.mjs), so `message` must use nothing but its
     * argument. Nothing else is sent meanwhile.
     */
    flood(perSecond, ms, message) {
      if (!remoteData) throw new Error('no data invitation seen yet');
      const { port: to, address } = remoteData;
      const sender = fork(fileURLToPath(new URL('./flood_sender.mjs', import.meta.url)), [], { stdio: 'inherit' });
      senders.add(sender);
      return new Promise((resolve, reject) => {
        let result = null;
        sender.on('message', (m) => {
          if (m.packet !== undefined) onPacket('data')(Buffer.from(m.packet, 'base64'), { port: m.port, address: m.address });
          else result = m;
        });
        sender.on('exit', (code, signal) => {
          senders.delete(sender);
          if (!result) return reject(new Error(`the flood's sender ended (${signal ?? code}) before it was done`));
          seq = result.seq;
          resolve(result.sent);
        });
        sender.send({ perSecond, ms, message: String(message), seq, ssrc, port: to, address }, sockets.data);
      });
    },
    close() {
      for (const sender of senders) sender.kill('SIGKILL');
      sockets.control.close();
      sockets.data.close();
    },
  };

  function nextPacket(bytes) {
    seq = (seq + 1) & 0xffff;
    return dataPacket(seq, ssrc, bytes);
  }
}

// Splits a command list into messages (delta times skipped, running status
// kept). Enough for what the program sends: whole messages, one per packet.
function splitCommands(list, firstDelta) {
  const out = [];
  let i = 0;
  let running = 0;
  let first = true;
  while (i < list.length) {
    if (!first || firstDelta) {
      while (i < list.length && list[i] & 0x80) i++;
      i++;
    }
    first = false;
    if (i >= list.length) break;
    let status = list[i];
    if (status & 0x80) i++;
    else status = running;
    if (status === 0xf0) {
      const endAt = list.indexOf(0xf7, i);
      const stop = endAt < 0 ? list.length : endAt + 1;
      out.push([0xf0, ...list.slice(i, stop)]);
      i = stop;
      continue;
    }
    running = status < 0xf0 ? status : running;
    const kind = status & 0xf0;
    const n = kind === 0xc0 || kind === 0xd0 ? 1 : status >= 0xf0 ? 0 : 2;
    out.push([status, ...list.slice(i, i + n)]);
    i += n;
  }
  return out;
}
