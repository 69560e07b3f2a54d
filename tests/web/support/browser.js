'use strict';
// Headless Chromium from the system, reaching the development host names on the dev service.

const { chromium } = require('playwright-core');
const { HTTPS_PORT, DEV_HOSTS } = require('./dev_service');

function launchBrowser() {
  const rules = DEV_HOSTS.map((host) => 'MAP ' + host + ' 127.0.0.1:' + HTTPS_PORT).join(',');
  return chromium.launch({
    executablePath: process.env.KELN_CHROMIUM || '/usr/bin/chromium',
    headless: true,
    args: ['--no-sandbox', '--disable-gpu', '--disable-background-networking', '--disable-component-update', '--disable-sync',
      '--no-first-run', '--host-resolver-rules=' + rules, '--ignore-certificate-errors'],
  });
}

module.exports = { launchBrowser };
