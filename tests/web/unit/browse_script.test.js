'use strict';
// scripts/browse with a stand-in Chromium, in a copy of the scripts it needs: what it asks
// Chromium for, for root and for another user, and that Chromium's failures reach the terminal.

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { spawnSync } = require('node:child_process');

const REPO = path.resolve(__dirname, '..', '..', '..');
const HOSTS = ['keln.test', 'api.keln.test'];

// A tree holding scripts/browse, its library, a build's development settings and a stand-in
// Chromium that writes its arguments down and says and does what FAKE_SAY and FAKE_STATUS tell it.
function makeTree() {
  const root = fs.mkdtempSync(path.join(os.tmpdir(), 'keln-browse-'));
  fs.mkdirSync(path.join(root, 'scripts', 'lib'), { recursive: true });
  fs.copyFileSync(path.join(REPO, 'scripts', 'browse'), path.join(root, 'scripts', 'browse'));
  fs.copyFileSync(path.join(REPO, 'scripts', 'lib', 'dev.sh'), path.join(root, 'scripts', 'lib', 'dev.sh'));
  fs.chmodSync(path.join(root, 'scripts', 'browse'), 0o755);
  fs.mkdirSync(path.join(root, 'build', 'dev', 'generated'), { recursive: true });
  fs.writeFileSync(path.join(root, 'build', 'dev', 'generated', 'dev_ports.json'), JSON.stringify({ port: 27443, controlPort: 27480, hosts: HOSTS }));
  const record = path.join(root, 'record');
  fs.mkdirSync(record);
  const chromium = path.join(root, 'chromium');
  fs.writeFileSync(chromium, '#!/bin/sh\nprintf "%s\\n" "$@" > "$FAKE_RECORD/arguments"\n[ -n "$FAKE_SAY" ] && echo "$FAKE_SAY" >&2\nexit "${FAKE_STATUS:-0}"\n');
  fs.chmodSync(chromium, 0o755);
  // Readable by another user too, whose run the root case compares with.
  for (const dir of [root, path.join(root, 'scripts'), path.join(root, 'scripts', 'lib'), path.join(root, 'build'),
    path.join(root, 'build', 'dev'), path.join(root, 'build', 'dev', 'generated')]) fs.chmodSync(dir, 0o755);
  fs.chmodSync(record, 0o777);
  return { root, record, chromium, remove: () => fs.rmSync(root, { recursive: true, force: true }) };
}

function browse(tree, args, { say = '', status = 0, asUser = null } = {}) {
  const command = path.join(tree.root, 'scripts', 'browse');
  const env = { PATH: process.env.PATH, KELN_CHROMIUM: tree.chromium, FAKE_RECORD: tree.record, FAKE_SAY: say, FAKE_STATUS: String(status), TMPDIR: tree.record };
  const [file, argv] = asUser === null ? [command, args] : ['setpriv', ['--reuid=' + asUser, '--regid=' + asUser, '--clear-groups', command, ...args]];
  const run = spawnSync(file, argv, { env, encoding: 'utf8' });
  const recorded = path.join(tree.record, 'arguments');
  const argumentsSeen = fs.existsSync(recorded) ? fs.readFileSync(recorded, 'utf8').trim().split('\n') : null;
  if (argumentsSeen) fs.rmSync(recorded);
  return { status: run.status, stdout: run.stdout, stderr: run.stderr, argumentsSeen };
}

const isRoot = process.geteuid() === 0;
const canDropRoot = isRoot && spawnSync('setpriv', ['--version']).status === 0;

test('Chromium gets the resolver rules and the address, and its sandbox stays on unless root runs it', () => {
  const tree = makeTree();
  try {
    const runs = [{ who: isRoot ? 'root' : 'this user', asUser: null, root: isRoot }];
    if (canDropRoot) runs.push({ who: 'nobody', asUser: 65534, root: false });
    for (const run of runs) {
      for (const [args, target] of [[['https://keln.test/mailbox/'], 'https://keln.test/mailbox/'],
        [['--app', 'http://127.0.0.1:4000/s/'], '--app=http://127.0.0.1:4000/s/']]) {
        const result = browse(tree, args, { asUser: run.asUser });
        const where = run.who + ' ' + args.join(' ');
        assert.equal(result.status, 0, where + ': ' + result.stderr);
        assert.equal(result.stderr, '', where);
        assert.ok(result.argumentsSeen, where + ': Chromium was not started');
        assert.equal(result.argumentsSeen.includes('--no-sandbox'), run.root, where + ': ' + result.argumentsSeen.join(' '));
        assert.ok(result.argumentsSeen.includes('--host-resolver-rules=MAP keln.test 127.0.0.1:27443,MAP api.keln.test 127.0.0.1:27443'), where);
        assert.ok(result.argumentsSeen.includes('--ignore-certificate-errors'), where);
        assert.equal(result.argumentsSeen.at(-1), target, where);
      }
    }
  } finally {
    tree.remove();
  }
});

test('a Chromium that fails says so on the terminal, with its own words and its status', () => {
  const tree = makeTree();
  try {
    const said = 'Running as root without --no-sandbox is not supported. See https://crbug.com/638180.';
    const result = browse(tree, ['https://keln.test/account/#help'], { say: said, status: 1 });
    assert.equal(result.status, 1);
    assert.match(result.stderr, /could not open https:\/\/keln\.test\/account\/#help \(exit status 1\)/);
    assert.ok(result.stderr.includes(said), result.stderr);
    // The log it kept for this is gone.
    assert.deepEqual(fs.readdirSync(tree.record), []);

    const quiet = browse(tree, ['https://keln.test/'], { say: 'chatter of a Chromium that works' });
    assert.equal(quiet.status, 0);
    assert.equal(quiet.stderr, '');

    fs.rmSync(tree.chromium);
    const missing = browse(tree, ['https://keln.test/']);
    assert.equal(missing.status, 1);
    assert.match(missing.stderr, /no Chromium at .*chromium/);

    const wrong = browse(tree, ['keln.test']);
    assert.equal(wrong.status, 2);
    assert.match(wrong.stderr, /^usage: scripts\/browse/);
  } finally {
    tree.remove();
  }
});
