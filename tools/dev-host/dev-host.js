#!/usr/bin/env node
'use strict';
// A stand-in for the desktop host while it is being built: starts keln-core, answers its
// bridge requests with a simulated tunnel, keeps the session in a file, and opens the page
// (and the addresses the core asks for) in Chromium pointed at keln-dev-service.
//   dev-host.js CORE_BINARY STATE_DIR HTTPS_PORT

const { spawn } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const readline = require('node:readline');

const [coreBinary, stateDir, httpsPort] = process.argv.slice(2);
if (!coreBinary || !stateDir || !httpsPort) {
  console.error('usage: dev-host.js CORE_BINARY STATE_DIR HTTPS_PORT');
  process.exit(2);
}
fs.mkdirSync(stateDir, { recursive: true });
const sessionFile = path.join(stateDir, 'session');
const devHosts = ['keln.test', 'www.keln.test', 'api.keln.test', 'identity.keln.test', 'securetoken.keln.test', 'auth.keln.test'];
const ZERO_TIME = '0001-01-01T00:00:00Z';

// The tunnel as a real one behaves: a few seconds without a handshake, then fresh handshakes
// and growing traffic until it is stopped.
let tunnel = { running: false, location: '', started: 0, killSwitch: false };
function status() {
  const base = { installed: true, running: tunnel.running, rx: 0, tx: 0, handshake: ZERO_TIME, started: ZERO_TIME,
    location: tunnel.location, killSwitch: tunnel.killSwitch };
  if (!tunnel.running) return base;
  const age = Date.now() - tunnel.started;
  base.started = new Date(tunnel.started).toISOString();
  if (age > 3000) {
    base.handshake = new Date(Date.now() - 1000).toISOString();
    base.rx = Math.floor(age * 180);
    base.tx = Math.floor(age * 35);
  }
  return base;
}

function openInBrowser(url, asApp) {
  const browser = process.env.KELN_CHROMIUM || '/usr/bin/chromium';
  if (!process.env.DISPLAY && !process.env.WAYLAND_DISPLAY) {
    console.log('open in a browser: ' + url);
    return;
  }
  const rules = devHosts.map((host) => 'MAP ' + host + ' 127.0.0.1:' + httpsPort).join(',');
  const args = ['--user-data-dir=' + path.join(stateDir, 'browser'), '--host-resolver-rules=' + rules,
    '--ignore-certificate-errors', '--no-first-run', asApp ? '--app=' + url : url];
  spawn(browser, args, { stdio: 'ignore', detached: true }).unref();
}

const core = spawn(coreBinary, ['--native-stdio'], { stdio: ['pipe', 'pipe', 'inherit'] });
core.stdin.on('error', () => {});
core.on('exit', (code) => process.exit(code === null ? 1 : code));
process.on('SIGINT', () => core.stdin.end());
process.on('SIGTERM', () => core.stdin.end());

function answer(id, result) {
  core.stdin.write(JSON.stringify({ id, result: result === undefined ? null : result }) + '\n');
}

readline.createInterface({ input: core.stdout }).on('line', (line) => {
  const { id, method, params } = JSON.parse(line);
  switch (method) {
    case 'languages':
      return answer(id, [(process.env.LANG || 'en-US').split('.')[0].replace('_', '-')]);
    case 'load':
      return answer(id, fs.existsSync(sessionFile) ? fs.readFileSync(sessionFile, 'utf8') : '');
    case 'save':
      fs.writeFileSync(sessionFile, params.data, { mode: 0o600 });
      return answer(id);
    case 'ready':
      answer(id);
      return openInBrowser(params.url, true);
    case 'status':
      return answer(id, status());
    case 'connect':
      tunnel = { running: true, location: params.location, started: Date.now(), killSwitch: params.killSwitch };
      return answer(id);
    case 'disconnect':
      tunnel = { running: false, location: '', started: 0, killSwitch: false };
      return answer(id);
    case 'open':
      answer(id);
      return openInBrowser(params.url, false);
    case 'quit':
      answer(id);
      return core.stdin.end();
    default:
      return answer(id);
  }
});
