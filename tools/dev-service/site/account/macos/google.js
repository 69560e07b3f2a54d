'use strict';
// The browser side of the app's Google sign-in: the app opens this page with its loopback
// callback, its public key, the language and a one-time state in the fragment. The page lets
// the user choose an account (or cancel), seals the result for the app's key and posts it to
// the callback as a form from this origin.

(() => {
  const params = new URLSearchParams(window.location.hash.slice(1));
  const request = {
    callback: params.get('callback') || '',
    key: params.get('key') || '',
    lang: params.get('lang') || 'en',
    state: params.get('state') || '',
  };
  // The fragment never needs to outlive the page's start.
  history.replaceState(null, '', window.location.pathname);

  const byId = (id) => document.getElementById(id);

  function show(id) {
    for (const section of document.querySelectorAll('main section')) section.hidden = section.id !== id;
  }

  // Only the app's own loopback listener may receive a token: a link naming any other address
  // would hand the user's Google sign-in to a stranger.
  function validRequest() {
    if (!/^[0-9a-f]{64}$/.test(request.state)) return false;
    if (!/^[A-Za-z0-9_-]{87}$/.test(request.key)) return false;
    let url;
    try {
      url = new URL(request.callback);
    } catch {
      return false;
    }
    return url.protocol === 'http:' && url.hostname === '127.0.0.1' && url.port !== '' && !url.username &&
      !url.password && !url.search && !url.hash && url.pathname === '/google/' + request.state &&
      url.href === request.callback;
  }

  function toBase64Url(bytes) {
    let text = '';
    for (const byte of new Uint8Array(bytes)) text += String.fromCharCode(byte);
    return btoa(text).replace(/\+/g, '-').replace(/\//g, '_').replace(/=+$/, '');
  }

  function fromBase64Url(text) {
    const padded = text.replace(/-/g, '+').replace(/_/g, '/') + '==='.slice((text.length + 3) % 4);
    return Uint8Array.from(atob(padded), (c) => c.charCodeAt(0));
  }

  // ECDH P-256 with the app's key; AES key = SHA-256(shared x-coordinate || state); AES-256-GCM
  // with the state as additional data.
  async function seal(payload) {
    const subtle = window.crypto.subtle;
    const curve = { name: 'ECDH', namedCurve: 'P-256' };
    const appPoint = fromBase64Url(request.key);
    if (appPoint.length !== 65 || appPoint[0] !== 4) throw new Error('bad app key');
    const appKey = await subtle.importKey('raw', appPoint, curve, false, []);
    const own = await subtle.generateKey(curve, false, ['deriveBits']);
    const shared = new Uint8Array(await subtle.deriveBits({ name: 'ECDH', public: appKey }, own.privateKey, 256));
    const state = new TextEncoder().encode(request.state);
    const material = new Uint8Array(shared.length + state.length);
    material.set(shared);
    material.set(state, shared.length);
    const aesKey = await subtle.importKey('raw', await subtle.digest('SHA-256', material), { name: 'AES-GCM' },
      false, ['encrypt']);
    const iv = window.crypto.getRandomValues(new Uint8Array(12));
    const plaintext = new TextEncoder().encode(JSON.stringify(payload));
    const data = await subtle.encrypt({ name: 'AES-GCM', iv, additionalData: state, tagLength: 128 }, aesKey, plaintext);
    return { key: toBase64Url(await subtle.exportKey('raw', own.publicKey)), iv: toBase64Url(iv), data: toBase64Url(data) };
  }

  function postToApp(fields) {
    const form = document.createElement('form');
    form.method = 'POST';
    form.action = request.callback;
    form.enctype = 'application/x-www-form-urlencoded';
    for (const [name, value] of Object.entries(fields)) {
      const input = document.createElement('input');
      input.type = 'hidden';
      input.name = name;
      input.value = value;
      form.appendChild(input);
    }
    document.body.appendChild(form);
    form.submit();
  }

  function setBusy(busy) {
    for (const button of document.querySelectorAll('button')) button.disabled = busy;
  }

  async function finish(payload) {
    try {
      const fields = await seal(payload);
      show('sending');
      postToApp(fields);
    } catch {
      show('failed');
    }
  }

  async function signIn(email) {
    setBusy(true);
    try {
      const answer = await fetch('/account/macos/token', {
        method: 'POST',
        headers: { 'Content-Type': 'application/json' },
        body: JSON.stringify({ email }),
      });
      if (!answer.ok) throw new Error('token ' + answer.status);
      const { idToken } = await answer.json();
      await finish({ idToken });
    } catch {
      show('failed');
    }
  }

  function accountButton(account) {
    const item = document.createElement('li');
    const button = document.createElement('button');
    button.type = 'button';
    button.dataset.email = account.email;
    const who = document.createElement('span');
    who.className = 'who';
    who.textContent = account.name;
    const mail = document.createElement('span');
    mail.className = 'mail';
    mail.textContent = account.email;
    button.append(who, mail);
    button.addEventListener('click', () => signIn(account.email));
    item.appendChild(button);
    return item;
  }

  async function start() {
    document.documentElement.lang = /^[a-z]{2}(-[A-Z]{2})?$/.test(request.lang) ? request.lang : 'en';
    if (!validRequest()) return show('invalid');
    try {
      const answer = await fetch('/account/macos/accounts');
      const accounts = await answer.json();
      const list = byId('accounts');
      for (const account of accounts) list.appendChild(accountButton(account));
    } catch {
      return show('failed');
    }
    byId('cancel').addEventListener('click', () => {
      setBusy(true);
      finish({ cancel: true });
    });
    show('choose');
  }

  start();
})();
