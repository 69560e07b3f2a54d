'use strict';
// The page before sign-in, against a core whose services are unreachable.

const test = require('node:test');
const assert = require('node:assert/strict');
const { browserSuite, catalog, visible } = require('../support/suite');
const { eventually, untilText } = require('../support/fixture');

const suite = browserSuite();
const LANGUAGES = ['en', 'uk', 'es', 'ru', 'cs', 'de', 'id', 'zh'];

test('only the start-up screen shows until the first state arrives', async () => {
  await suite.withApp({ goto: false }, async ({ page, url }) => {
    let release;
    const held = new Promise((resolve) => { release = resolve; });
    await page.route('**/state', async (route) => {
      await held;
      await route.continue();
    });
    await page.goto(url);
    await page.waitForFunction(() => typeof window.KELN_I18N === 'object');
    assert.equal(await page.getAttribute('html', 'lang'), 'uk');
    assert.ok(await visible(page, 'boot'));
    assert.ok(!(await visible(page, 'auth')));
    assert.ok(!(await visible(page, 'shell')));
    release();
    await eventually(() => visible(page, 'auth'));
    assert.ok(!(await visible(page, 'boot')));
    assert.equal(await page.getAttribute('html', 'lang'), 'en');
    assert.equal(await page.textContent('#auth-title'), await catalog(page, 'welcomeBack'));
  });
});

test('a core that cannot be reached shows lostApp', async () => {
  await suite.withApp({}, async ({ page }) => {
    await eventually(() => visible(page, 'auth'));
    await page.route('**/state', (route) => route.fulfill({ status: 200, contentType: 'text/html', body: '<html>' }));
    await untilText(page, '#auth-error', () => catalog(page, 'lostApp'));
    assert.ok(await visible(page, 'auth-error'));
  });
});

test('sign-in checks stop the form without contacting the core', async () => {
  await suite.withApp({}, async ({ page, posted }) => {
    await eventually(() => visible(page, 'auth'));
    const cases = [
      { mode: 'login', email: '', password: 'keln-demo-pass', key: 'enterEmail', focus: 'email' },
      { mode: 'login', email: 'demo@', password: 'keln-demo-pass', key: 'enterEmail', focus: 'email' },
      { mode: 'login', email: 'demo@keln.test', password: '12345', key: 'weakPassword', focus: 'password' },
      { mode: 'register', email: 'new@keln.test', password: '123456', key: 'acceptTerms', focus: 'terms' },
    ];
    for (const item of cases) {
      await page.click(item.mode === 'login' ? '#tab-login' : '#tab-register');
      await page.fill('#email', item.email);
      await page.fill('#password', item.password);
      await page.click('#auth-submit');
      assert.equal(await page.textContent('#auth-error'), await catalog(page, item.key), item.key);
      assert.equal(await page.evaluate(() => document.activeElement.id), item.focus, item.key);
    }
    // The key's text survives the next poll, and typing clears it.
    await page.waitForResponse((response) => response.url().endsWith('/state'));
    assert.equal(await page.textContent('#auth-error'), await catalog(page, 'acceptTerms'));
    await page.check('#terms');
    assert.ok(!(await visible(page, 'auth-error')));
    assert.deepEqual([...posted('login'), ...posted('register')], []);
    // In login mode the terms are not asked for: the request goes to the core.
    await page.click('#tab-login');
    await page.fill('#email', 'demo@keln.test');
    await page.fill('#password', 'keln-demo-pass');
    await page.click('#auth-submit');
    await eventually(() => posted('login').length === 1);
    assert.deepEqual(posted('login')[0], { email: 'demo@keln.test', password: 'keln-demo-pass' });
    // The unreachable identity service fails the sign-in; the password stays for another try.
    await eventually(async () => (await page.textContent('#auth-error')) !== '');
    assert.equal(await page.inputValue('#password'), 'keln-demo-pass');
  });
});

test('register mode shows the terms and the hint; the eye shows the password', async () => {
  await suite.withApp({}, async ({ page }) => {
    await eventually(() => visible(page, 'auth'));
    assert.ok(!(await visible(page, 'terms-label')));
    await page.click('#tab-register');
    assert.ok(await visible(page, 'terms-label'));
    assert.ok(await visible(page, 'password-hint'));
    assert.equal(await page.textContent('#auth-title'), await catalog(page, 'joinKeln'));
    assert.equal(await page.textContent('#auth-submit'), await catalog(page, 'createAccount'));
    await page.click('#show-password');
    assert.equal(await page.getAttribute('#password', 'type'), 'text');
    assert.equal(await page.getAttribute('#show-password', 'aria-label'), await catalog(page, 'hidePassword'));
    assert.equal(await page.getAttribute('#show-password', 'aria-pressed'), 'true');
  });
});

test('all eight languages: document language and no key in place of a text', async () => {
  await suite.withApp({}, async ({ page, host }) => {
    await eventually(() => visible(page, 'auth'));
    for (const language of LANGUAGES) {
      await page.selectOption('#auth-lang', language);
      await eventually(async () => (await page.getAttribute('html', 'lang')) === language && !(await page.isDisabled('#auth-submit')));
      const report = await page.evaluate((lang) => {
        const texts = window.KELN_I18N[lang];
        const wrong = [];
        document.querySelectorAll('[data-i18n]').forEach((element) => {
          const key = element.getAttribute('data-i18n');
          const shown = element.textContent;
          if (!(key in texts) || (shown === key && texts[key] !== key)) wrong.push(key);
          else if (key !== 'authHero' && shown !== texts[key]) wrong.push(key + ' differs');
        });
        return { wrong, title: document.getElementById('auth-title').textContent, code: document.getElementById('language').textContent };
      }, language);
      assert.deepEqual(report.wrong, [], language);
      assert.equal(report.title, await catalog(page, 'welcomeBack', language), language);
      assert.equal(report.code, language.toUpperCase());
      assert.equal(await page.inputValue('#auth-lang'), language);
    }
    assert.equal(JSON.parse(host.blob).preferences.language, 'zh');
    // The hero's line break becomes an element, never markup from the catalogue.
    const hero = await catalog(page, 'authHero', 'zh');
    assert.equal(await page.locator('[data-i18n="authHero"] br').count(), hero.split('<br>').length - 1);
    assert.equal(await page.textContent('[data-i18n="authHero"]'), hero.split('<br>').join(''));
  });
});

test('the system language comes from the host until a preference is chosen', async () => {
  await suite.withApp({ host: { languages: ['de-AT', 'en-US'] } }, async ({ page }) => {
    await eventually(async () => (await page.getAttribute('html', 'lang')) === 'de');
    assert.equal(await page.inputValue('#auth-lang'), 'system');
    assert.equal(await page.textContent('#auth-submit'), await catalog(page, 'signIn', 'de'));
  });
});

test('Google: the wait note shows while the browser sign-in runs, and cancel ends it', async () => {
  await suite.withApp({}, async ({ page, host, posted }) => {
    await eventually(() => visible(page, 'auth'));
    const opened = new Promise((resolve) => { host.onOpen = resolve; });
    await page.fill('#password', 'typed-before');
    await page.click('#google-login');
    const address = await opened;
    assert.match(address, /^http:\/\/127\.0\.0\.1:9\/account\/macos\/#/);
    assert.equal(await page.inputValue('#password'), '');
    await eventually(() => visible(page, 'google-wait'));
    assert.ok(await page.isDisabled('#google-login'));
    assert.ok(await page.isDisabled('#auth-submit'));
    await page.click('#cancel-login');
    await eventually(async () => !(await visible(page, 'google-wait')));
    assert.equal(posted('cancel-login').length, 1);
    assert.ok(!(await page.isDisabled('#google-login')));
    assert.notEqual(await page.textContent('#auth-error'), '');
  });
});
