// The web around the program's page in the end-to-end tests: test
// certificates, a loopback HTTPS host that records what it is asked for, the
// site configuration that names a host as the update host (whose news page
// the News view frames), and the driver options under which the web view
// trusts that host.

import { execFileSync } from 'node:child_process';
import { mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import https from 'node:https';
import path from 'node:path';

import { ref, SOURCE_DIR } from './page.mjs';

/** Fresh test certificates in `dir` (tests/http/make_certs.sh); gives `dir`. */
export function makeCerts(dir) {
  execFileSync('bash', [path.join(SOURCE_DIR, 'tests/http/make_certs.sh'), dir], { stdio: 'ignore' });
  return dir;
}

/**
 * The start options (with `env`) under which the web view trusts the test
 * server's certificate in `certs` for 127.0.0.1 (the program's own HTTP
 * client trusts the test CA through SSL_CERT_FILE; the web view's TLS
 * library reads only the system's roots, so the driver session hands it the
 * certificate).
 */
export function trusting(certs, env) {
  const certificates = [{ host: '127.0.0.1', certificateFile: path.join(certs, 'server.pem') }];
  return { env, capabilities: { 'webkitgtk:browserOptions': { certificates } } };
}

/**
 * A loopback HTTPS host with the test server certificate of `certs`: it
 * records the path of every request and answers it with
 * `answer(req, res, body)`; {base, paths, stop}.
 */
export async function recordingHost(certs, answer) {
  const paths = [];
  const server = https.createServer(
    { key: readFileSync(path.join(certs, 'server.key')), cert: readFileSync(path.join(certs, 'server.pem')) },
    (req, res) => {
      paths.push(req.url);
      let body = '';
      req.on('data', (c) => (body += c));
      req.on('end', () => answer(req, res, body));
    },
  );
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  return {
    base: `https://127.0.0.1:${server.address().port}`,
    paths,
    stop: () => {
      server.closeAllConnections();
      server.close();
    },
  };
}

export function notHere(res) {
  res.writeHead(404, { 'Content-Type': 'text/plain' });
  res.end('not here');
}

/** A zoduraz.cfg in `profile` that names `base` as the update host. */
export function siteConfig(profile, base) {
  const cfgDir = path.join(profile.ProgramData, 'Ostraval', 'Korvane', 'Zoduraz');
  mkdirSync(cfgDir, { recursive: true });
  writeFileSync(path.join(cfgDir, 'zoduraz.cfg'), `update_base = ${base}\n`);
}

/** The text of the document inside the frame matching `css`, read in that frame. */
export async function frameText(driver, css) {
  const frame = await driver.find(css);
  await driver.request('POST', driver.s('/frame'), { id: ref(frame) });
  try {
    return await driver.exec('return document.readyState === "complete" && document.body ? document.body.innerText.trim() : null');
  } finally {
    await driver.request('POST', driver.s('/frame'), { id: null });
  }
}
