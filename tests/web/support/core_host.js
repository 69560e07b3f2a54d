'use strict';
// Plays the host on keln-core's pipes: answers every bridge request the way the desktop host
// would, with tunnel statuses and failures a test can script.

const { spawn } = require('node:child_process');
const readline = require('node:readline');

const ZERO_TIME = '0001-01-01T00:00:00Z';

const iso = (ms) => new Date(ms).toISOString();

// Tunnel statuses as the host reports them.
const tunnel = {
  notInstalled: () => ({ installed: false, running: false, rx: 0, tx: 0, handshake: ZERO_TIME, started: ZERO_TIME, location: '', killSwitch: false }),
  disconnected: () => ({ installed: true, running: false, rx: 0, tx: 0, handshake: ZERO_TIME, started: ZERO_TIME, location: '', killSwitch: false }),
  connected: (location, { startedAgoMs = 5000, rx = 0, tx = 0, killSwitch = true } = {}) => ({
    installed: true, running: true, rx, tx, handshake: iso(Date.now() - 1000), started: iso(Date.now() - startedAgoMs), location, killSwitch,
  }),
  connecting: (location) => ({
    installed: true, running: true, rx: 0, tx: 0, handshake: ZERO_TIME, started: iso(Date.now() - 2000), location, killSwitch: true,
  }),
  // Running without a handshake for longer than the core waits before calling it a reconnect.
  reconnecting: (location) => ({
    installed: true, running: true, rx: 0, tx: 0, handshake: ZERO_TIME, started: iso(Date.now() - 120000), location, killSwitch: true,
  }),
};

// A persisted record that holds a signed-in session (the tokens are not valid anywhere).
function signedInBlob(email, preferences = {}) {
  const record = {
    session: { idToken: 'stale-id-token', refreshToken: 'stale-refresh-token', uid: 'uid-1', email, expires: '2001-01-01T00:00:00Z' },
    deviceId: 'device-web-tests',
    preferences: Object.assign({ location: '', favorites: [], autoConnect: false, autoReconnect: true, startWithWindows: false,
      minimizeToTray: true, killSwitch: true, language: 'system', analyticsEnabled: false }, preferences),
  };
  return JSON.stringify(record);
}

class CoreHost {
  constructor(binary, { languages = ['en-US'], blob = '', status = tunnel.disconnected() } = {}) {
    this.languages = languages;
    this.blob = blob;
    this.status = status;          // a TunnelStatus, or a function returning one
    this.statusError = '';         // when set, "status" fails with this text
    this.failures = {};            // method → error text for its next answers
    this.calls = [];               // every request, in order: {method, params}
    this.onOpen = null;            // called with each URL the core asks to open
    this.onConnect = (params) => { this.status = tunnel.connected(params.location); };
    this.exited = new Promise((resolve) => { this.resolveExit = resolve; });
    this.ready = new Promise((resolve, reject) => {
      this.resolveReady = resolve;
      this.exited.then((code) => reject(new Error('keln-core ended before it was ready: ' + code)));
    });
    this.ready.catch(() => {});
    this.child = spawn(binary, ['--native-stdio'], { stdio: ['pipe', 'pipe', 'ignore'] });
    this.child.on('exit', (code) => this.resolveExit(code));
    this.child.stdin.on('error', () => {});
    readline.createInterface({ input: this.child.stdout }).on('line', (line) => this.handle(JSON.parse(line)));
  }

  requests(method) {
    return this.calls.filter((call) => call.method === method);
  }

  answer(id, result, error) {
    const line = error ? { id, error } : { id, result: result === undefined ? null : result };
    if (this.child.stdin.writable) this.child.stdin.write(JSON.stringify(line) + '\n');
  }

  handle(request) {
    const { id, method, params } = request;
    this.calls.push({ method, params });
    const failure = this.failures[method];
    if (failure) return this.answer(id, null, failure);
    switch (method) {
      case 'languages': return this.answer(id, this.languages);
      case 'load': return this.answer(id, this.blob ? Buffer.from(this.blob).toString('base64') : '');
      case 'save':
        this.blob = Buffer.from(params.data, 'base64').toString();
        return this.answer(id);
      case 'ready':
        this.answer(id);
        return this.resolveReady(params.url);
      case 'status':
        if (this.statusError) return this.answer(id, null, this.statusError);
        return this.answer(id, typeof this.status === 'function' ? this.status() : this.status);
      case 'connect':
        this.onConnect(params);
        return this.answer(id);
      case 'disconnect':
        this.status = tunnel.disconnected();
        return this.answer(id);
      case 'install':
        this.status = Object.assign({}, typeof this.status === 'function' ? this.status() : this.status, { installed: true });
        return this.answer(id);
      case 'open':
        this.answer(id);
        if (this.onOpen) this.onOpen(params.url);
        return undefined;
      default:
        return this.answer(id);
    }
  }

  savedRecord() {
    return this.blob ? JSON.parse(this.blob) : null;
  }

  async stop() {
    this.child.stdin.end();
    const timer = setTimeout(() => this.child.kill('SIGKILL'), 3000);
    await this.exited;
    clearTimeout(timer);
  }
}

module.exports = { CoreHost, tunnel, signedInBlob, ZERO_TIME };
