#!/usr/bin/env node
// The reference side of the feedback message benchmark: writes the message
// body (a screenshot of 2 MB as a data address in the HTML) and the settings
// document to files, then times nodemailer's MailComposer building a message
// of the same parts, and mailparser reading that message back.
// usage: node peer.js <out_dir> [iterations]
'use strict';
const fs = require('fs');
const path = require('path');
const peerDir = path.join(__dirname, '../../tests/peers/smtp/node_modules');
const MailComposer = require(path.join(peerDir, 'nodemailer/lib/mail-composer'));
const { simpleParser } = require(path.join(peerDir, 'mailparser'));

const outDir = process.argv[2];
const iterations = Number(process.argv[3] || 10);
if (!outDir) {
  console.error('usage: node peer.js <out_dir> [iterations]');
  process.exit(2);
}

// A deterministic 2 MiB "image": random bytes, base64 as the page's file reader makes it.
let x = 12345;
const image = Buffer.alloc(2 << 20);
for (let i = 0; i < image.length; i++) image[i] = (x = (x * 1103515245 + 12345) >>> 0) >>> 24;
const html = `<p>The fader of strip 3 sticks, see the <b>screenshot</b>:</p><img src="data:image/png;base64,${image.toString('base64')}">`;
const settings = JSON.stringify({ theme: 'dark', lang: 'de', coresList: [{ id: 'dhd-1', host: '10.0.0.5', token: '' }] }, null, 2);
fs.mkdirSync(outDir, { recursive: true });
fs.writeFileSync(path.join(outDir, 'body.html'), html);
fs.writeFileSync(path.join(outDir, 'settings.json'), settings);

function compose() {
  return new MailComposer({
    from: { name: 'Korvane Zoduraz', address: 'feedback@zoduraz.test' },
    to: { name: 'Korvane Zoduraz', address: 'feedback@zoduraz.test' },
    replyTo: { name: 'Jörg Müller, Acme AG', address: 'op@example.org' },
    subject: 'Korvane Zoduraz: Report a bug',
    html,
    attachments: [{ filename: 'settings.json', content: settings, contentType: 'application/json; charset=utf-8' }],
  })
    .compile()
    .build();
}

async function bestMs(fn) {
  await fn();
  let best = Infinity;
  for (let i = 0; i < iterations; i++) {
    const t0 = process.hrtime.bigint();
    await fn();
    best = Math.min(best, Number(process.hrtime.bigint() - t0) / 1e6);
  }
  return best;
}

(async () => {
  let message;
  const composeMs = await bestMs(async () => {
    message = await compose();
  });
  const parseMs = await bestMs(() => simpleParser(message));
  process.stdout.write(JSON.stringify({ composeMs, parseMs, bytes: message.length, htmlBytes: html.length }) + '\n');
})();
