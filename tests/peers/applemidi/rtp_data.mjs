// One RTP-MIDI data packet without a journal: the 12-byte RTP header with
// sequence number `seq` and source `ssrc`, then a command section of `bytes`.
export function dataPacket(seq, ssrc, bytes) {
  const head = Buffer.alloc(12);
  head[0] = 0x80;
  head[1] = 0x61;
  head.writeUInt16BE(seq, 2);
  head.writeUInt32BE((Date.now() * 10) >>> 0, 4);
  head.writeUInt32BE(ssrc, 8);
  const section = bytes.length < 16 ? Buffer.from([bytes.length]) : Buffer.from([0x80 | (bytes.length >> 8), bytes.length & 0xff]);
  return Buffer.concat([head, section, Buffer.from(bytes)]);
}
