#!/usr/bin/env node
// An SMTP relay with implicit TLS (smtp-server) that records what it is sent,
// for the tests of the feedback mail. Started by the tests on loopback:
//
//   node relay.js '<options as JSON>'
//
// Options: key, cert (PEM files; required unless plain), plain (true: a
// plain TCP server that greets without TLS), authMethods (default
// ["PLAIN","LOGIN"]), noAuth (true: no AUTH offered), user, pass (the one
// login accepted), rcptCode and rcptMessage (answer every RCPT with them),
// dataCode and dataMessage (take the whole message, then answer the final
// dot with them), dropInData (close the connection, without a reply, as
// soon as the first bytes of the message arrive), stallAfterGreeting (a
// TLS server that sends its 220 greeting and then never answers), tls
// (options of the TLS server, e.g. minVersion, maxVersion, ciphers).
//
// Prints "PORT <n>" once listening on 127.0.0.1, then one JSON object per
// line: {ev:"connect"}, {ev:"auth", method, username, ok}, {ev:"mailFrom"},
// {ev:"message", method, envelope, size, raw (base64), parsed}, and for the
// faults {ev:"dropped", size} (bytes of the message seen before the close),
// {ev:"refused", code, size} (the whole message was read) and
// {ev:"stalled", size} (bytes the stalled server was sent). `parsed` is
// mailparser's reading: headers as [name, line] pairs, from, replyTo, to,
// subject, html, and attachments with filename, contentType and content
// (base64). Ends when its standard input closes.

import { SMTPServer } from 'smtp-server';
import { simpleParser } from 'mailparser';
import fs from 'node:fs';
import tls from 'node:tls';

const opts = JSON.parse(process.argv[2] || '{}');
const out = (o) => process.stdout.write(JSON.stringify(o) + '\n');
const addressList = (a) => (a ? a.value.map((v) => ({ name: v.name, address: v.address })) : null);

const server = new SMTPServer({
  ...(opts.tls || {}),
  secure: !opts.plain,
  key: opts.plain ? undefined : fs.readFileSync(opts.key),
  cert: opts.plain ? undefined : fs.readFileSync(opts.cert),
  authMethods: opts.authMethods || ['PLAIN', 'LOGIN'],
  authOptional: !!opts.noAuth,
  disabledCommands: opts.noAuth ? ['AUTH'] : [],
  allowInsecureAuth: !!opts.plain,
  size: 0,
  logger: false,
  onConnect(session, cb) {
    out({ ev: 'connect' });
    cb();
  },
  onAuth(auth, session, cb) {
    const ok = auth.username === opts.user && (auth.method === 'CRAM-MD5' ? auth.validatePassword(opts.pass) : auth.password === opts.pass);
    session.zMethod = auth.method;
    out({ ev: 'auth', method: auth.method, username: auth.username, ok });
    if (!ok) return cb(Object.assign(new Error('5.7.8 Authentication credentials invalid'), { responseCode: 535 }));
    cb(null, { user: auth.username });
  },
  onMailFrom(address, session, cb) {
    out({ ev: 'mailFrom', address: address.address, user: session.user || null });
    if (!opts.noAuth && !session.user) return cb(Object.assign(new Error('5.7.0 Authentication required'), { responseCode: 530 }));
    cb();
  },
  onRcptTo(address, session, cb) {
    if (opts.rcptCode) return cb(Object.assign(new Error(opts.rcptMessage || 'try again later'), { responseCode: opts.rcptCode }));
    cb();
  },
  onData(stream, session, cb) {
    const chunks = [];
    let size = 0;
    stream.on('data', (c) => {
      chunks.push(c);
      size += c.length;
      if (opts.dropInData && chunks.length === 1) {
        out({ ev: 'dropped', size });
        for (const conn of server.connections) if (conn.session === session) conn._socket.destroy();
      }
    });
    stream.on('end', async () => {
      if (opts.dropInData) return;
      const raw = Buffer.concat(chunks);
      if (opts.dataCode) {
        out({ ev: 'refused', code: opts.dataCode, size: raw.length });
        return cb(Object.assign(new Error(opts.dataMessage || 'message refused'), { responseCode: opts.dataCode }));
      }
      let parsed = null;
      try {
        const m = await simpleParser(raw, { skipTextToHtml: true, skipImageLinks: true });
        parsed = {
          headers: m.headerLines.map((h) => [h.key, h.line]),
          from: addressList(m.from),
          replyTo: addressList(m.replyTo),
          to: addressList(m.to),
          subject: m.subject,
          html: m.html,
          attachments: m.attachments.map((a) => ({
            filename: a.filename,
            contentType: a.contentType,
            content: a.content.toString('base64'),
          })),
        };
      } catch (e) {
        parsed = { error: String(e) };
      }
      out({
        ev: 'message',
        method: session.zMethod || null,
        user: session.user || null,
        envelope: { mailFrom: session.envelope.mailFrom.address, rcptTo: session.envelope.rcptTo.map((r) => r.address) },
        size: raw.length,
        raw: raw.toString('base64'),
        parsed,
      });
      cb();
    });
  },
});

server.on('error', (e) => out({ ev: 'error', message: String(e) }));

// Greets like a relay, then reads whatever comes and answers nothing.
function stalledServer() {
  return tls.createServer({ key: fs.readFileSync(opts.key), cert: fs.readFileSync(opts.cert) }, (socket) => {
    out({ ev: 'connect' });
    socket.write('220 relay.zoduraz.test ESMTP\r\n');
    let size = 0;
    socket.on('data', (d) => {
      size += d.length;
      out({ ev: 'stalled', size });
    });
    socket.on('error', () => {});
  });
}

const listener = opts.stallAfterGreeting ? stalledServer() : server.server;
listener.listen(0, '127.0.0.1', () => {
  process.stdout.write(`PORT ${listener.address().port}\n`);
});

process.stdin.on('end', () => process.exit(0));
process.stdin.resume();
