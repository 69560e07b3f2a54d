'use strict';
// The page keeps nothing that matters: it reads the core's state every two seconds, draws it,
// and turns every user intention into an action posted to the core.

(function (global) {
  const BYTE_UNITS = ['KB', 'MB', 'GB', 'TB'];
  const GIB = 1024 * 1024 * 1024;
  const TRACKED_PLATFORMS = ['macos_wireguard', 'windows_wireguard'];
  // The browser's own rule for e-mail fields, so the check is the same wherever the page runs.
  const EMAIL_PATTERN = /^[a-zA-Z0-9.!#$%&'*+/=?^_`{|}~-]+@[a-zA-Z0-9](?:[a-zA-Z0-9-]{0,61}[a-zA-Z0-9])?(?:\.[a-zA-Z0-9](?:[a-zA-Z0-9-]{0,61}[a-zA-Z0-9])?)*$/;
  const CITY_NAMES = {
    uk: { Amsterdam: 'Амстердам', Lviv: 'Львів', Tokyo: 'Токіо', 'Limburg an der Lahn': 'Лімбург-на-Лані' },
    es: { Amsterdam: 'Ámsterdam', Lviv: 'Leópolis', Tokyo: 'Tokio' },
    ru: { Amsterdam: 'Амстердам', Lviv: 'Львов', Tokyo: 'Токио', 'Limburg an der Lahn': 'Лимбург-на-Лане' },
    cs: { Lviv: 'Lvov', Tokyo: 'Tokio' },
    de: { Lviv: 'Lwiw', Tokyo: 'Tokio' },
    id: { Tokyo: 'Tokyo' },
    zh: { Amsterdam: '阿姆斯特丹', Lviv: '利沃夫', Tokyo: '东京', 'Limburg an der Lahn': '兰河畔林堡' },
  };
  const PIN_POSITIONS = {
    NL: [51.36, 20.91],
    DE: [52.24, 22.01],
    UA: [56.68, 22.31],
    JP: [88.79, 30.18],
  };

  // ---- Pure helpers (also loaded by the unit tests) ----

  function numberLocale(language) {
    return language === 'zh' ? 'zh-CN' : language || 'en';
  }

  function formatBytes(value, digits, language) {
    if (value === undefined || value === null || typeof value === 'boolean') return '—';
    let n = typeof value === 'number' ? value : typeof value === 'string' && value.trim() !== '' ? Number(value) : NaN;
    if (!Number.isFinite(n)) return '—';
    n = Math.max(0, n);
    if (n < 1024) return Math.round(n) + ' B';
    let unit = 0;
    n /= 1024;
    while (n >= 1024 && unit < BYTE_UNITS.length - 1) {
      n /= 1024;
      unit += 1;
    }
    const text = new Intl.NumberFormat(numberLocale(language), { maximumFractionDigits: digits === undefined ? 1 : digits }).format(n);
    return text + ' ' + BYTE_UNITS[unit];
  }

  function twoDigits(n) {
    return n < 10 ? '0' + n : String(n);
  }

  function formatDuration(totalSeconds) {
    const seconds = Math.max(0, Math.floor(totalSeconds || 0));
    const hours = Math.floor(seconds / 3600);
    const minutes = Math.floor((seconds % 3600) / 60);
    return twoDigits(hours) + ':' + twoDigits(minutes) + ':' + twoDigits(seconds % 60);
  }

  // A moment after 1970, or nothing: the zero time of a record that never had one counts as none.
  function readMoment(text) {
    if (typeof text !== 'string') return null;
    const ms = Date.parse(text);
    return Number.isFinite(ms) && ms > 0 ? ms : null;
  }

  function sessionSeconds(started, now) {
    const from = readMoment(started);
    if (from === null) return 0;
    return Math.max(0, Math.floor((now - from) / 1000));
  }

  function isCountryCode(code) {
    return typeof code === 'string' && /^[A-Z]{2}$/.test(code);
  }

  function isEmailAddress(text) {
    return typeof text === 'string' && EMAIL_PATTERN.test(text);
  }

  function cityName(language, city) {
    const table = CITY_NAMES[language];
    return (table && table[city]) || city || '';
  }

  function countryName(language, location) {
    const code = location && location.countryCode;
    if (typeof code === 'string' && code && typeof Intl.DisplayNames === 'function') {
      try {
        const name = new Intl.DisplayNames([numberLocale(language)], { type: 'region', fallback: 'none' }).of(code);
        if (name) return name;
      } catch (error) {
        // An unknown or malformed code: the backend's own name stays.
      }
    }
    return (location && location.country) || '';
  }

  function toggledFavorites(favorites, id) {
    const list = Array.isArray(favorites) ? favorites.slice() : [];
    return list.includes(id) ? list.filter((item) => item !== id) : list.concat([id]);
  }

  function locationMatches(location, query, language) {
    if (!query) return true;
    return [location.country, location.city, location.countryCode, countryName(language, location), cityName(language, location.city)]
      .some((text) => typeof text === 'string' && text.toLowerCase().includes(query));
  }

  function remainingBytes(quota) {
    if (!quota || typeof quota !== 'object') return undefined;
    if (quota.remainingBytes !== undefined && quota.remainingBytes !== null) return quota.remainingBytes;
    return quota.balance ? quota.balance.totalAvailableBytes : undefined;
  }

  // The website's origin as the core's content policy names it (the relay page is the one frame it allows).
  function relayAddressFromPolicy(policy) {
    if (typeof policy !== 'string') return '';
    for (const directive of policy.split(';')) {
      const parts = directive.trim().split(/\s+/);
      if (parts[0] === 'frame-src' && /^https:\/\//.test(parts[1] || '')) return parts[1];
    }
    return '';
  }

  // The action name a click reports, or '' when it reports none.
  function clickActionName(control, context) {
    if (!control) return '';
    if (control.matches('input[data-setting]')) return 'settings';
    if (control.classList.contains('favorite')) return 'favorite';
    if (control.classList.contains('location-select')) return 'select_location';
    const link = control.getAttribute('data-link');
    if (link) {
      if (link.endsWith('#billing')) return 'top_up';
      if (link.endsWith('#help')) return 'support';
      if (/\/privacy\/?$/.test(link)) return 'privacy';
      if (/\/terms\/?$/.test(link)) return 'terms';
      return 'manage_account';
    }
    const target = control.getAttribute('data-page');
    if (target) return target;
    switch (control.id) {
      case 'google-login': return 'google';
      case 'auth-submit': return context.authMode === 'register' ? 'register' : 'login';
      case 'tab-login': return 'login';
      case 'tab-register': return 'register';
      case 'reset-password': return 'reset';
      case 'logout': return 'logout';
      case 'connect-button':
      case 'power-button': return context.running ? 'disconnect' : 'connect';
      case 'choose-server': return 'locations';
      case 'language': return 'language';
      case 'refresh':
      case 'refresh-data': return 'refresh';
      case 'verify-email': return 'verify';
      case 'check-update': return 'update';
      case 'quit': return 'quit';
      case 'hide': return 'hide';
      case 'filter-favorites': return 'favorite';
      default: return '';
    }
  }

  const pure = {
    formatBytes, formatDuration, sessionSeconds, isCountryCode, isEmailAddress, cityName, countryName,
    toggledFavorites, locationMatches, remainingBytes, relayAddressFromPolicy, readMoment, PIN_POSITIONS,
  };
  if (typeof module !== 'undefined' && module.exports) {
    module.exports = Object.assign({ clickActionName }, pure);
  }
  if (typeof document === 'undefined') return;

  // ---- The page ----

  const catalogs = () => global.KELN_I18N || {};
  const analytics = () => global.KELNAnalytics;

  let state = null;
  let page = 'connect';
  let authMode = 'login';
  let lang = 'en';
  let preference = 'system';
  let localized = false;
  let favoritesOnly = false;
  let pending = 0;
  let locationSignature = '';
  let packSignature = '';
  let pinSignature = '';
  let authErrorKey = '';
  let polling = false;
  let lastScreenSent = '';
  let seconds = 0;  // of the page's one timer
  let websiteOrigin = '';
  // A failure the state does not carry (an "open" the system refused, the "wait" text): shown
  // until the user acts again or the state says something new.
  let ownFailure = null;
  // The service refused the session: the state stays signed in (the stored session is kept for a
  // later start), but the page shows the sign-in screen, where the user can act on it.
  let sessionEnded = null;

  const $ = (id) => document.getElementById(id);
  const all = (selector) => Array.from(document.querySelectorAll(selector));
  const ESCAPE_ACTIONS = ['hide', 'open', 'disconnect', 'logout', 'quit', 'cancel-login'];
  const QUIET_ACTIONS = ['hide', 'open', 'cancel-login'];
  const PAGE_CRUMBS = { connect: 'connection', locations: 'locations', data: 'myData', settings: 'settings' };

  function t(key) {
    const all = catalogs();
    const own = all[lang];
    if (own && typeof own[key] === 'string') return own[key];
    const english = all.en;
    if (english && typeof english[key] === 'string') return english[key];
    return key;
  }

  function setText(id, text) {
    const element = typeof id === 'string' ? $(id) : id;
    if (element) element.textContent = text;
  }

  // For texts that may be cut to fit (an e-mail, a place): the whole text stays readable as the
  // element's tooltip.
  function setFullText(id, text) {
    const element = typeof id === 'string' ? $(id) : id;
    if (!element) return;
    element.textContent = text;
    if (text && text !== '—') element.title = text;
    else element.removeAttribute('title');
  }

  function show(element, visible) {
    if (element) element.classList.toggle('hidden', !visible);
  }

  function message(id, text) {
    const element = $(id);
    if (!element) return;
    element.textContent = text || '';
    show(element, Boolean(text));
    if (element.parentElement && element.parentElement.classList.contains('messages')) countMessages();
  }

  // How many messages stand above the pages, for the layout of short windows (an attribute, not a
  // :has() rule on the shell, which would restyle the whole shell at every change inside it).
  function countMessages() {
    const shell = $('shell');
    if (shell) shell.dataset.messages = String(all('.messages > .message:not(.hidden)').length);
  }

  function bytes(value, digits) {
    return formatBytes(value, digits, lang);
  }

  const running = () => Boolean(state && state.tunnel && state.tunnel.running);
  const prefs = () => (state && state.preferences) || {};
  const isBusy = () => pending > 0 || Boolean(state && state.busy);
  // While a tunnel runs the shell stays, so that it can be stopped.
  const signedInShown = () => Boolean(state && state.authenticated && !(sessionEnded && !running()));
  const screenName = () => (signedInShown() ? page : 'login');

  function selectedLocation() {
    if (!state) return null;
    const locations = Array.isArray(state.locations) ? state.locations : [];
    if (running()) {
      const live = locations.find((location) => location.id === state.tunnel.location);
      if (live) return live;
    }
    return locations.find((location) => location.id === prefs().location) || null;
  }

  function locationLabel(location, useCode) {
    if (!location) return '—';
    return cityName(lang, location.city) + ', ' + (useCode ? location.countryCode : countryName(lang, location));
  }

  // ---- Texts ----

  function fillHero(element, text) {
    element.textContent = '';
    text.split('<br>').forEach((part, index) => {
      if (index > 0) element.appendChild(document.createElement('br'));
      element.appendChild(document.createTextNode(part));
    });
  }

  function label(id, key) {
    const element = $(id);
    if (element) element.setAttribute('aria-label', t(key));
  }

  function applyLanguage() {
    document.documentElement.lang = lang;
    all('[data-i18n]').forEach((element) => {
      const key = element.getAttribute('data-i18n');
      if (key === 'authHero') fillHero(element, t(key));
      else element.textContent = t(key);
    });
    all('[data-i18n-placeholder]').forEach((element) => element.setAttribute('placeholder', t(element.getAttribute('data-i18n-placeholder'))));
    all('[data-i18n-label]').forEach((element) => element.setAttribute('aria-label', t(element.getAttribute('data-i18n-label'))));
    all('[data-i18n-title]').forEach((element) => element.setAttribute('title', t(element.getAttribute('data-i18n-title'))));
    setText('language', lang.toUpperCase());
    ['auth-lang', 'language-select'].forEach((id) => {
      if ($(id)) $(id).value = preference;
    });
    ['auth-lang', 'language-select', 'language'].forEach((id) => label(id, 'language'));
    label('logout', 'logout');
    label('refresh', 'refresh');
    label('hide', 'minimizeToTray');
    label('server-search', 'search');
    if ($('server-search')) $('server-search').setAttribute('placeholder', t('search'));
    const password = $('password');
    label('show-password', password && password.type === 'text' ? 'hidePassword' : 'showPassword');
    const navigation = document.querySelector('nav');
    if (navigation) navigation.setAttribute('aria-label', t('navigation'));
    authTabs();
    locationSignature = '';
    packSignature = '';
    pinSignature = '';
    localized = true;
    render();
  }

  function authTabs() {
    const register = authMode === 'register';
    const tabLogin = $('tab-login');
    const tabRegister = $('tab-register');
    [[tabLogin, !register], [tabRegister, register]].forEach(([tab, active]) => {
      if (!tab) return;
      tab.classList.toggle('active', active);
      tab.setAttribute('aria-selected', String(active));
    });
    setText('auth-title', t(register ? 'joinKeln' : 'welcomeBack'));
    setText('auth-subtitle', t(register ? 'registerSubtitle' : 'signInSubtitle'));
    show($('password-hint'), register);
    show($('terms-label'), register);
    if ($('terms')) $('terms').required = register;
    if ($('password')) $('password').autocomplete = register ? 'new-password' : 'current-password';
    setText('auth-submit', t(pending > 0 ? 'signingIn' : register ? 'createAccount' : 'signIn'));
  }

  // ---- Drawing a state ----

  function render() {
    if (!state) return;
    followSession();
    const signedIn = signedInShown();
    show($('boot'), false);
    show($('auth'), !signedIn);
    show($('shell'), signedIn);
    all('.app-version').forEach((element) => { element.textContent = state.version || ''; });
    all('.version').forEach((element) => { element.textContent = 'v' + (state.version || ''); });
    renderPlatform();
    renderMessages(signedIn);
    if (!signedIn) {
      setBusy();
      return;
    }
    renderConnection();
    renderProfile();
    renderData();
    renderSync();
    renderSwitches();
    renderLocations();
    renderPacks();
    renderPins();
    setText('breadcrumb', t(PAGE_CRUMBS[page]));
    setBusy();
  }

  function switchRow(input) {
    return input.closest('.setting-row, .switch-row, .setting, label') || input;
  }

  function renderPlatform() {
    const tracked = TRACKED_PLATFORMS.includes(state.platform);
    show($('product-usage-notice'), tracked);
    const product = document.querySelector('input[data-setting="productAnalyticsEnabled"]');
    if (product) show(switchRow(product), tracked);
    const uiAnalytics = document.querySelector('input[data-setting="analyticsEnabled"]');
    if (uiAnalytics) show(switchRow(uiAnalytics), state.platform !== 'macos_wireguard');
  }

  function renderMessages(signedIn) {
    if (ownFailure && ownFailure.seen !== messageSignature()) ownFailure = null;
    // The page's own failure is newer than anything the state says beside it.
    const error = ownFailure ? ownFailure.text : state.error;
    if (signedIn) {
      message('global-error', error);
      message('global-notice', state.notice);
    } else {
      // While a refresh runs the state's error is cleared; the session has still ended.
      const shown = authErrorKey ? t(authErrorKey) : error || (sessionEnded ? t('sessionExpired') : '');
      message('auth-error', shown);
      // A sign-out by the service puts the same text in both: it is said once.
      message('auth-notice', state.notice === shown ? '' : state.notice);
    }
  }

  const messageSignature = () => JSON.stringify([state && state.error, state && state.notice, state && state.busy,
    state && state.authenticated]);

  // The session counts as ended from the state's session-ended error until the user signs in
  // again, the state is signed out, or a later refresh goes through.
  function followSession() {
    if (!state.authenticated) {
      sessionEnded = null;
    } else if (!sessionEnded && state.error && state.error === t('sessionExpired')) {
      sessionEnded = { lastSync: state.lastSync };
      if ($('email') && !$('email').value && typeof state.email === 'string') $('email').value = state.email;
    } else if (sessionEnded && state.lastSync !== sessionEnded.lastSync) {
      sessionEnded = null;
    }
  }

  function renderConnection() {
    const status = state.status || 'disconnected';
    const connected = status === 'connected' && running();
    const connecting = status === 'connecting' || status === 'reconnecting';
    const connectPage = $('page-connect');
    if (connectPage) {
      connectPage.classList.toggle('is-connected', connected);
      connectPage.classList.toggle('is-connecting', connecting);
    }
    const chip = $('status-chip');
    if (chip) {
      chip.className = 'status-chip ' + status;
      chip.textContent = t(status);
    }
    const [title, description] = connected ? ['protected', 'protectedDescription']
      : status === 'reconnecting' ? ['reconnectingTitle', 'reconnectingDescription']
        : connecting ? ['connectingTitle', 'connectingDescription']
          : status === 'error' ? ['errorTitle', 'errorDescription'] : ['ready', 'readyDescription'];
    setText('connection-title', t(title));
    // When the state says why the connection failed, the banner says it; the card's general
    // advice would only contradict it.
    setText('connection-description', status === 'error' && state.error ? '' : t(description));
    const connectLabel = t(running() ? 'disconnect' : isBusy() && connecting ? 'connectingButton' : 'connect');
    const button = $('connect-button');
    if (button) {
      if (button.firstElementChild) button.firstElementChild.textContent = connectLabel;
      else button.textContent = connectLabel;
    }
    if ($('power-button')) $('power-button').setAttribute('aria-label', connectLabel);
    const killSwitch = Boolean(prefs().killSwitch);
    setText('security-label', t(killSwitch ? 'killOn' : 'killOff'));
    if ($('security-dot')) $('security-dot').classList.toggle('disabled-dot', !killSwitch);
    const live = $('map-live');
    if (live) {
      live.textContent = t(connected ? 'connected' : connecting ? 'connecting' : 'disconnected');
      live.classList.toggle('mint', connected);
    }
    const selected = selectedLocation();
    setFullText('map-location', running() && selected ? locationLabel(selected, true) : '—');
    const session = state.session || {};
    const sessionLocation = session.location && session.location.id;
    const ip = connected && sessionLocation === state.tunnel.location && typeof session.publicIp === 'string' && session.publicIp ? session.publicIp : '—';
    setText('public-ip', ip);
    renderTunnelFigures();
    const footer = $('footer-status');
    if (footer) {
      const dot = document.createElement('span');
      dot.className = connected ? 'dot mint-dot' : 'dot';
      footer.replaceChildren(dot, document.createTextNode(t(status)));
    }
  }

  function renderTunnelFigures() {
    const tunnel = state.tunnel || {};
    const up = running();
    setText('session-time', up ? formatDuration(sessionSeconds(tunnel.started, Date.now())) : '00:00:00');
    const rx = up ? Number(tunnel.rx) || 0 : 0;
    const tx = up ? Number(tunnel.tx) || 0 : 0;
    setText('session-traffic', up ? bytes(rx + tx) : '—');
    setText('traffic-direction', '↓ ' + bytes(rx) + '   ↑ ' + bytes(tx));
  }

  function renderProfile() {
    const email = typeof state.email === 'string' ? state.email : '';
    setFullText('profile-email', email);
    setFullText('settings-email', email);
    const name = email ? email.split('@')[0] : 'Keln';
    setFullText('profile-name', name);
    const initial = (name.charAt(0) || 'K').toUpperCase();
    setText('avatar', initial);
    setText('settings-avatar', initial);
    const locations = Array.isArray(state.locations) ? state.locations : [];
    setText('location-count', locations.length ? String(locations.length) : '—');
    const selected = selectedLocation();
    setFullText('selected-location', locationLabel(selected, false));
    const flag = $('selected-flag');
    if (flag) {
      flag.className = 'flag';
      // Only a real code becomes a class: an empty or spaced one would throw and stop drawing.
      if (selected && isCountryCode(selected.countryCode)) flag.classList.add(selected.countryCode);
    }
  }

  function renderData() {
    const quota = state.quota || {};
    const balance = quota.balance || {};
    const remaining = remainingBytes(quota);
    const mini = $('mini-balance');
    if (mini) {
      const gigabytes = Number(remaining);
      const amount = remaining === undefined || remaining === null || !Number.isFinite(gigabytes) ? '—'
        : new Intl.NumberFormat(lang === 'zh' ? 'zh-CN' : lang, { maximumFractionDigits: 2 }).format(Math.max(0, gigabytes) / GIB);
      const unit = document.createElement('small');
      unit.textContent = 'GB';
      mini.replaceChildren(document.createTextNode(amount + ' '), unit);
    }
    setText('data-balance', bytes(remaining, 2));
    setText('used-traffic', bytes(quota.usedBytes !== undefined && quota.usedBytes !== null ? quota.usedBytes : balance.consumedBytes));
    const wallet = balance.walletAvailableBytes !== undefined && balance.walletAvailableBytes !== null ? balance.walletAvailableBytes
      : ((state.billing || {}).dataWallet || {}).availableBytes;
    setText('wallet-traffic', bytes(wallet));
  }

  function renderSync() {
    const at = readMoment(state.lastSync);
    if (at === null) {
      setText('data-sync', t('noSync'));
      setText('sync-label', t('noSync'));
      return;
    }
    const clock = new Date(at).toLocaleTimeString(lang === 'zh' ? 'zh-CN' : lang, { hour: '2-digit', minute: '2-digit' });
    const text = t('updated') + ' ' + clock;
    setText('data-sync', text);
    setText('sync-label', Date.now() - at > 120000 ? t('stale') : text);
  }

  // The served page has its platform wording rewritten, the login-item switch's name included;
  // the preference keeps its shared name.
  function settingName(input) {
    const name = input.getAttribute('data-setting');
    return name === 'startWithmacOS' || name === 'startWithLinux' ? 'startWithWindows' : name;
  }

  function renderSwitches() {
    const p = prefs();
    all('input[data-setting]').forEach((input) => {
      const name = settingName(input);
      input.checked = name === 'productAnalyticsEnabled' ? p[name] !== false : p[name] === true;
    });
    if ($('language-select')) $('language-select').value = p.language || 'system';
  }

  // ---- Location list, packs, map pins ----

  function searchQuery() {
    const search = $('server-search');
    return search ? search.value.trim().toLowerCase() : '';
  }

  function renderLocations(force) {
    const list = $('location-list');
    if (!list || !state) return;
    const locations = Array.isArray(state.locations) ? state.locations : [];
    const chosen = selectedLocation();
    const favorites = Array.isArray(prefs().favorites) ? prefs().favorites : [];
    const query = searchQuery();
    const signature = JSON.stringify([locations, chosen && chosen.id, favorites, query, favoritesOnly, lang, running(), isBusy()]);
    if (!force && signature === locationSignature) return;
    locationSignature = signature;
    const shown = locations.filter((location) => (!favoritesOnly || favorites.includes(location.id)) && locationMatches(location, query, lang));
    if (!shown.length) {
      const empty = document.createElement('p');
      empty.className = 'empty-state';
      empty.textContent = t(!locations.length ? 'emptyLocations' : favoritesOnly ? 'emptyFavorites' : 'emptySearch');
      list.replaceChildren(empty);
      return;
    }
    const locked = running() || isBusy();
    list.replaceChildren(...shown.map((location) => locationRow(location, chosen, favorites, locked)));
  }

  function locationRow(location, chosen, favorites, locked) {
    const isChosen = Boolean(chosen && chosen.id === location.id);
    const row = document.createElement('div');
    row.className = isChosen ? 'location-row selected' : 'location-row';
    row.dataset.id = location.id;
    const flag = document.createElement('span');
    flag.className = 'flag';
    if (isCountryCode(location.countryCode)) flag.classList.add(location.countryCode);
    const names = document.createElement('div');
    names.className = 'location-names';
    const country = document.createElement('strong');
    setFullText(country, countryName(lang, location));
    const city = document.createElement('span');
    setFullText(city, cityName(lang, location.city));
    names.append(country, city);
    row.append(flag, names);
    if (location.recommended) {
      const tag = document.createElement('span');
      tag.className = 'tag recommended';
      tag.textContent = t('recommended');
      row.append(tag);
    }
    const isFavorite = favorites.includes(location.id);
    const star = document.createElement('button');
    star.type = 'button';
    star.className = isFavorite ? 'favorite on' : 'favorite';
    star.textContent = isFavorite ? '★' : '☆';
    star.setAttribute('aria-label', t(isFavorite ? 'removeFavorite' : 'addFavorite'));
    star.disabled = isBusy();
    star.addEventListener('click', () => act('settings', { favorites: toggledFavorites(prefs().favorites, location.id) }));
    const select = document.createElement('button');
    select.type = 'button';
    select.className = isChosen ? 'location-select selected' : 'location-select';
    select.textContent = t(isChosen ? 'selected' : 'select');
    select.disabled = locked;
    select.addEventListener('click', () => selectLocation(location.id));
    row.append(star, select);
    return row;
  }

  function renderPacks() {
    const holder = $('packs');
    if (!holder) return;
    const packs = state.billing && Array.isArray(state.billing.packs) ? state.billing.packs : [];
    const signature = JSON.stringify([packs, lang]);
    if (signature === packSignature) return;
    packSignature = signature;
    if (!packs.length) {
      const empty = document.createElement('p');
      empty.className = 'empty-state';
      empty.textContent = t('emptyPacks');
      holder.replaceChildren(empty);
      return;
    }
    holder.replaceChildren(...packs.filter((pack) => pack && typeof pack === 'object').map(packCard));
  }

  function packCard(pack) {
    const card = document.createElement('article');
    card.className = 'pack';
    const tag = document.createElement('span');
    tag.className = 'tag';
    tag.textContent = t('dataPack');
    const heading = document.createElement('h3');
    heading.textContent = typeof pack.sizeLabel === 'string' && pack.sizeLabel ? pack.sizeLabel : bytes(pack.dataBytes);
    const price = document.createElement('p');
    price.className = 'price';
    price.textContent = typeof pack.priceLabel === 'string' && pack.priceLabel ? pack.priceLabel : '—';
    const button = document.createElement('button');
    button.type = 'button';
    button.className = 'pack-top-up';
    button.textContent = t('topUp') + ' ↗';
    button.addEventListener('click', () => topUpPack(pack));
    card.append(tag, heading, price, button);
    return card;
  }

  function renderPins() {
    const holder = $('map-pins');
    if (!holder) return;
    const chosen = selectedLocation();
    const tunnel = state.tunnel || {};
    const signature = JSON.stringify([state.locations, running(), tunnel.location, chosen && chosen.id, lang]);
    if (signature === pinSignature) return;
    pinSignature = signature;
    const locations = Array.isArray(state.locations) ? state.locations : [];
    const pins = locations.filter((location) => PIN_POSITIONS[location.countryCode]).map((location) => {
      const pin = document.createElement('span');
      const isChosen = Boolean(chosen && chosen.id === location.id);
      pin.className = 'map-pin pin-' + location.countryCode + (isChosen ? ' selected' : '');
      const [left, top] = PIN_POSITIONS[location.countryCode];
      pin.style.left = left + '%';
      pin.style.top = top + '%';
      pin.title = cityName(lang, location.city) + ', ' + countryName(lang, location);
      if (isChosen) pin.textContent = location.countryCode;
      return pin;
    });
    holder.replaceChildren(...pins);
  }

  // ---- Busy rules and navigation ----

  const BUSY_CONTROLS = ['auth-lang', 'google-login', 'auth-submit', 'tab-login', 'tab-register', 'reset-password', 'refresh',
    'refresh-data', 'connect-button', 'power-button', 'logout', 'quit', 'verify-email', 'language-select'];

  function setBusy() {
    const busy = isBusy();
    const operation = state ? state.operation : '';
    show($('google-wait'), operation === 'google');
    if ($('google-login')) $('google-login').setAttribute('aria-busy', String(operation === 'google'));
    BUSY_CONTROLS.forEach((id) => { if ($(id)) $(id).disabled = busy; });
    all('input[data-setting], .location-select, .favorite').forEach((element) => { element.disabled = busy; });
    const locations = state && Array.isArray(state.locations) ? state.locations : [];
    const power = ['connect-button', 'power-button'].map($).filter(Boolean);
    if (running()) {
      const killSwitch = document.querySelector('input[data-setting="killSwitch"]');
      if (killSwitch) killSwitch.disabled = true;
      all('.location-select').forEach((element) => { element.disabled = true; });
      if (operation === 'refresh') power.forEach((element) => { element.disabled = false; });
    } else if (!locations.length) {
      power.forEach((element) => { element.disabled = true; });
    }
    authTabs();
  }

  function navigate(target) {
    if (!PAGE_CRUMBS[target]) return;
    page = target;
    Object.keys(PAGE_CRUMBS).forEach((name) => show($('page-' + name), name === target));
    all('[data-page]').forEach((button) => {
      const active = button.getAttribute('data-page') === target;
      button.classList.toggle('active', active);
      if (active) button.setAttribute('aria-current', 'page');
      else button.removeAttribute('aria-current');
    });
    setText('breadcrumb', t(PAGE_CRUMBS[target]));
    global.scrollTo(0, 0);
    const main = document.querySelector('#shell main, #shell .content');
    if (main) main.scrollTop = 0;
    if (state && analytics()) analytics().sync(state, screenName());
  }

  // ---- Talking to the core ----

  function failure(text) {
    const error = new Error(text);
    error.shown = text;
    return error;
  }

  async function poll() {
    if (polling) return;
    polling = true;
    try {
      let next;
      try {
        const response = await fetch('state', { cache: 'no-store' });
        if (!response.ok) throw new Error('status');
        next = await response.json();
        learnWebsite(response.headers.get('Content-Security-Policy'));
      } catch (error) {
        pollFailed();
        return;
      }
      state = next;
      if (analytics()) analytics().sync(state, screenName());
      preference = prefs().language || 'system';
      const wanted = state.language || 'en';
      if (!localized || wanted !== lang) {
        lang = wanted;
        applyLanguage();
      } else if (document.hidden) {
        // Nothing would be seen: the page is drawn when it is shown again, and meanwhile only
        // follows what it must not miss.
        followSession();
      } else {
        render();
      }
      if ($('auth-lang')) $('auth-lang').value = preference;
    } finally {
      polling = false;
    }
  }

  function pollFailed() {
    const booting = $('boot') && !$('boot').classList.contains('hidden');
    message(!booting && signedInShown() ? 'global-error' : 'auth-error', t('lostApp'));
  }

  function learnWebsite(policy) {
    const relay = relayAddressFromPolicy(policy);
    if (!relay) return;
    websiteOrigin = new URL(relay).origin;
    if (analytics() && analytics().configure) analytics().configure(relay);
  }

  // The page's links name the website's pages; they are opened on the website this build talks to.
  function websiteAddress(link) {
    if (!websiteOrigin) return link;
    try {
      const url = new URL(link);
      return websiteOrigin + url.pathname + url.search + url.hash;
    } catch (error) {
      return link;
    }
  }

  function isBillingAddress(url) {
    try {
      const parsed = new URL(url);
      return parsed.hash === '#billing' && /^\/account\/?$/.test(parsed.pathname);
    } catch (error) {
      return false;
    }
  }

  async function request(action, body) {
    ownFailure = null;
    if (pending > 0 && !ESCAPE_ACTIONS.includes(action)) throw failure(t('wait'));
    const payload = body || {};
    if (action === 'open' && isBillingAddress(payload.url) && analytics()) analytics().event('top_up_opened');
    if (['login', 'register', 'google', 'reset'].includes(action)) authErrorKey = '';
    const interactive = !QUIET_ACTIONS.includes(action);
    if (interactive) {
      pending += 1;
      setBusy();
    }
    try {
      let response;
      let answer;
      try {
        response = await fetch('action/' + action, {
          method: 'POST',
          headers: { 'Content-Type': 'application/json' },
          body: JSON.stringify(payload),
        });
        answer = await response.json();
      } catch (error) {
        throw failure(t('lostApp'));
      }
      if (!response.ok) throw failure(answer && typeof answer.error === 'string' && answer.error ? answer.error : t('lostApp'));
      return answer;
    } finally {
      if (interactive) pending -= 1;
      await poll();
      setBusy();
    }
  }

  function showFailure(text) {
    ownFailure = { text, seen: messageSignature() };
    message(signedInShown() ? 'global-error' : 'auth-error', text);
  }

  async function act(action, body) {
    try {
      return await request(action, body);
    } catch (error) {
      showFailure(error.shown || t('lostApp'));
      return null;
    }
  }

  // Modal to the user (the dialog covers the window, keeps the focus, Escape is "no"), but shown
  // without the browser's top layer: on the Linux web view, making the rest of the page inert
  // costs a full repaint, which a slow machine takes seconds over.
  function confirm(title, copy) {
    const dialog = $('confirm-dialog');
    if (!dialog) return Promise.resolve(false);
    setText('confirm-title', title);
    setText('confirm-copy', copy);
    const buttons = [$('confirm-cancel'), $('confirm-yes')];
    const opener = document.activeElement;
    return new Promise((resolve) => {
      const finish = (answer) => {
        buttons[1].removeEventListener('click', onYes);
        buttons[0].removeEventListener('click', onNo);
        document.removeEventListener('keydown', onKey, true);
        if (typeof dialog.close === 'function' && dialog.open) dialog.close();
        show(dialog, false);
        if (opener && opener !== document.body && typeof opener.focus === 'function') opener.focus();
        resolve(answer);
      };
      const onYes = () => finish(true);
      const onNo = () => finish(false);
      const onKey = (event) => {
        if (event.key === 'Escape') {
          event.preventDefault();
          finish(false);
        } else if (event.key === 'Tab') {
          event.preventDefault();
          const at = buttons.indexOf(document.activeElement);
          buttons[(at + (event.shiftKey ? buttons.length - 1 : 1) + buttons.length) % buttons.length].focus();
        }
      };
      buttons[1].addEventListener('click', onYes);
      buttons[0].addEventListener('click', onNo);
      document.addEventListener('keydown', onKey, true);
      show(dialog, true);
      if (typeof dialog.show === 'function' && !dialog.open) dialog.show();
      buttons[0].focus();
    });
  }

  async function toggleConnection() {
    if (running()) {
      await act('disconnect');
      return;
    }
    if (isBusy()) return;
    if (await confirm(t('confirmConnect'), t('connectCopy'))) await act('connect');
  }

  async function selectLocation(id) {
    if (running()) return;
    await act('settings', { location: id });
    navigate('connect');
  }

  function topUpPack(pack) {
    const billing = document.querySelector('[data-link$="#billing"]');
    if (analytics()) {
      analytics().event('select_item', { content_type: 'data_pack', item_id: pack.id });
    }
    if (billing) act('open', { url: websiteAddress(billing.getAttribute('data-link')) });
  }

  // ---- Product usage events ----

  function productEvent(event, fields) {
    if (!state || !TRACKED_PLATFORMS.includes(state.platform) || prefs().productAnalyticsEnabled === false) return;
    fetch('action/product-event', {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify(Object.assign({ event }, fields || {})),
    }).catch(() => {});
  }

  function reportScreen() {
    if (!state) return;
    const screen = screenName();
    if (screen === lastScreenSent) return;
    lastScreenSent = screen;
    productEvent('screen_view', { screen });
  }

  function reportClick(event) {
    const control = event.target instanceof Element ? event.target.closest('button, a, input[data-setting]') : null;
    if (!control || control.disabled) return;
    const action = clickActionName(control, { authMode, running: running() });
    if (action) productEvent('ui_action', { action, screen: screenName() });
  }

  // ---- Controls ----

  function authFormError(key, focusId) {
    authErrorKey = key;
    message('auth-error', t(key));
    if (focusId && $(focusId)) $(focusId).focus();
  }

  function emailChecked() {
    const email = $('email') ? $('email').value.trim() : '';
    if (!isEmailAddress(email)) {
      authFormError('enterEmail', 'email');
      return null;
    }
    return email;
  }

  async function submitAuth(event) {
    event.preventDefault();
    const email = emailChecked();
    if (email === null) return;
    const password = $('password').value;
    if (password.length < 6) {
      authFormError('weakPassword', 'password');
      return;
    }
    if (authMode === 'register' && !($('terms') && $('terms').checked)) {
      authFormError('acceptTerms', 'terms');
      return;
    }
    try {
      await request(authMode, { email, password });
      $('password').value = '';
      sessionEnded = null;
      render();
    } catch (error) {
      message('auth-error', error.shown || t('lostApp'));
    }
  }

  function clearAuthError() {
    authErrorKey = '';
    message('auth-error', '');
  }

  function togglePassword() {
    const field = $('password');
    const button = $('show-password');
    if (!field || !button) return;
    const showing = field.type === 'password';
    field.type = showing ? 'text' : 'password';
    button.setAttribute('aria-pressed', String(showing));
    button.setAttribute('aria-label', t(showing ? 'hidePassword' : 'showPassword'));
  }

  function on(id, type, handler) {
    const element = $(id);
    if (element) element.addEventListener(type, handler);
  }

  function setFilter(onlyFavorites) {
    favoritesOnly = onlyFavorites;
    if ($('filter-all')) $('filter-all').classList.toggle('active', !onlyFavorites);
    if ($('filter-favorites')) $('filter-favorites').classList.toggle('active', onlyFavorites);
    renderLocations();
  }

  function showLocationsSearch() {
    navigate('locations');
    if ($('server-search')) $('server-search').focus();
  }

  function wireAuth() {
    if ($('auth-form')) $('auth-form').noValidate = true;
    on('auth-form', 'submit', submitAuth);
    on('tab-login', 'click', () => { authMode = 'login'; authTabs(); });
    on('tab-register', 'click', () => { authMode = 'register'; authTabs(); });
    on('show-password', 'click', togglePassword);
    ['email', 'password'].forEach((id) => on(id, 'input', clearAuthError));
    on('terms', 'change', clearAuthError);
    on('reset-password', 'click', () => {
      const email = emailChecked();
      if (email !== null) act('reset', { email });
    });
    on('google-login', 'click', async () => {
      if (isBusy()) return;
      if ($('password')) $('password').value = '';
      // The core refuses a Google sign-in over a held session, even one the service has ended.
      if (sessionEnded && !(await act('logout'))) return;
      act('google');
    });
    on('cancel-login', 'click', () => act('cancel-login'));
    on('auth-lang', 'change', () => act('settings', { language: $('auth-lang').value }));
  }

  function wireShell() {
    on('connect-button', 'click', toggleConnection);
    on('power-button', 'click', toggleConnection);
    on('choose-server', 'click', showLocationsSearch);
    on('server-search', 'input', () => renderLocations());
    on('filter-all', 'click', () => setFilter(false));
    on('filter-favorites', 'click', () => setFilter(true));
    all('input[data-setting]').forEach((input) => {
      input.addEventListener('change', () => act('settings', { [settingName(input)]: input.checked }));
    });
    on('language-select', 'change', () => act('settings', { language: $('language-select').value }));
    on('language', 'click', () => {
      navigate('settings');
      if ($('language-select')) $('language-select').focus();
    });
    on('verify-email', 'click', () => act('verify'));
    on('refresh', 'click', () => act('refresh'));
    on('refresh-data', 'click', () => act('refresh'));
    on('hide', 'click', () => act('hide'));
    on('logout', 'click', async () => {
      if (await confirm(t('confirmLogout'), t('logoutCopy'))) act('logout');
    });
    on('quit', 'click', async () => {
      if (await confirm(t('confirmQuit'), t('quitCopy'))) act('quit');
    });
    on('check-update', 'click', async () => {
      try {
        const answer = await request('update');
        setText('update-result', answer && typeof answer.message === 'string' ? answer.message : '');
      } catch (error) {
        setText('update-result', error.shown || t('lostApp'));
      }
    });
    all('[data-page]').forEach((button) => button.addEventListener('click', () => navigate(button.getAttribute('data-page'))));
    all('[data-link]').forEach((button) => button.addEventListener('click', () => act('open', { url: websiteAddress(button.getAttribute('data-link')) })));
  }

  function wireKeys() {
    document.addEventListener('keydown', (event) => {
      if (event.key === 'F5') {
        event.preventDefault();
        act('refresh');
        return;
      }
      if ((event.ctrlKey || event.metaKey) && (event.key === 'f' || event.key === 'F') && signedInShown()) {
        event.preventDefault();
        showLocationsSearch();
      }
    });
  }

  function start() {
    wireAuth();
    wireShell();
    wireKeys();
    document.addEventListener('click', reportClick, true);
    document.addEventListener('visibilitychange', visibilityChanged);
    poll();
    setInterval(everySecond, 1000);
  }

  // One timer for the page's rhythms, so that an idle page wakes once a second: the screen is
  // reported every second and the state polled every other one. The session time moves only
  // while a tunnel runs and the page can be seen; otherwise each poll draws everything.
  function everySecond() {
    seconds += 1;
    reportScreen();
    if (seconds % 2 === 0) poll();
    if (!document.hidden && state && state.authenticated && running()) renderTunnelFigures();
  }

  function visibilityChanged() {
    productEvent(document.hidden ? 'app_background' : 'app_foreground', {});
    // What stood still while hidden is brought up to date at once.
    if (!document.hidden && state) render();
  }

  start();
})(typeof window !== 'undefined' ? window : globalThis);
