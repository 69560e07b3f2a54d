'use strict';
// Starts keln-dev-service on its fixed ports and talks to its control API.

const { spawn } = require('node:child_process');
const readline = require('node:readline');
const path = require('node:path');

const fs = require('node:fs');
const { PATIENCE } = require('./patience');

// The ports and host names the development builds are made for, as the build wrote them.
const { port: HTTPS_PORT, controlPort: CONTROL_PORT, hosts: DEV_HOSTS } =
  JSON.parse(fs.readFileSync(path.join(process.env.KELN_BUILD_DIR, 'generated', 'dev_ports.json'), 'utf8'));

class DevService {
  static async start(binary, dataDir) {
    const service = new DevService();
    service.child = spawn(binary, ['--data-dir', dataDir, '--port', String(HTTPS_PORT), '--control-port', String(CONTROL_PORT)],
      { stdio: ['ignore', 'pipe', 'inherit'] });
    service.exited = new Promise((resolve) => service.child.on('exit', resolve));
    await new Promise((resolve, reject) => {
      const timer = setTimeout(() => reject(new Error('keln-dev-service did not get ready')), PATIENCE);
      readline.createInterface({ input: service.child.stdout }).on('line', (line) => {
        if (line.startsWith('ready ')) {
          clearTimeout(timer);
          resolve();
        }
      });
      service.child.on('exit', (code) => reject(new Error('keln-dev-service ended with ' + code)));
    });
    return service;
  }

  async control(method, route, body) {
    const init = { method, headers: {} };
    if (body !== undefined) {
      init.headers['Content-Type'] = 'application/json';
      init.body = typeof body === 'string' ? body : JSON.stringify(body);
    }
    const response = await fetch('http://127.0.0.1:' + CONTROL_PORT + route, init);
    const text = await response.text();
    if (!response.ok) throw new Error(method + ' ' + route + ' → ' + response.status + ' ' + text);
    return text ? JSON.parse(text) : {};
  }

  reset() { return this.control('POST', '/reset', {}); }
  events() { return this.control('GET', '/events'); }
  requests() { return this.control('GET', '/requests'); }

  async stop() {
    this.child.kill('SIGTERM');
    await this.exited;
  }
}

function buildPaths(buildDir) {
  return {
    devService: path.join(buildDir, 'tools', 'dev-service', 'keln-dev-service'),
    devCore: path.join(buildDir, 'core', 'keln-core-dev'),
    loopbackCore: path.join(buildDir, 'tests', 'core', 'process', 'keln-core-loopback'),
    dataDir: path.join(buildDir, 'dev-service'),
  };
}

module.exports = { DevService, buildPaths, HTTPS_PORT, CONTROL_PORT, DEV_HOSTS };
