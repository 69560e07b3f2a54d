'use strict';
// The page's side of the analytics relay: events leave only through the website's relay page in
// a hidden frame, and only while the user consents and an analytics client identifier exists.

(function (global) {
  const QUEUE_LIMIT = 64;
  const RETRY_MS = 60000;
  const STORAGE_PREFIX = 'keln.analytics.last.';
  const RELAY_PATH = '/windows/analytics/';

  // `environment`: document, window, storage (session storage or null), now(), protocol, relayUrl.
  function createRelay(environment) {
    const { document, window, protocol } = environment;
    const root = document.documentElement;
    let relayUrl = environment.relayUrl || '';
    let frame = null;
    let ready = false;
    let clientId = '';
    let version = '';
    let locale = 'en';
    let queue = [];
    let last = 0;
    let lastScreen = '';
    let generation = 0;
    let retryAt = 0;

    const origin = () => {
      try {
        return new URL(relayUrl).origin;
      } catch (error) {
        return '';
      }
    };

    function phase(name) {
      root.setAttribute('data-keln-analytics-phase', name);
    }

    function clear() {
      phase('disabled');
      generation += 1;
      if (frame) frame.remove();
      frame = null;
      ready = false;
      queue = [];
      clientId = '';
      lastScreen = '';
      retryAt = 0;
    }

    function storedLast(id) {
      try {
        const text = environment.storage ? environment.storage.getItem(STORAGE_PREFIX + id) : null;
        const value = text === null ? 0 : Number.parseInt(text, 10);
        return Number.isFinite(value) && value > 0 ? value : 0;
      } catch (error) {
        return 0;
      }
    }

    function storeLast() {
      try {
        if (environment.storage) environment.storage.setItem(STORAGE_PREFIX + clientId, String(last));
      } catch (error) {
        // Only means events may be relayed again after a reload.
      }
    }

    function post(message) {
      if (frame && frame.contentWindow) frame.contentWindow.postMessage(message, origin());
    }

    function flush() {
      if (!frame || !ready) return;
      while (queue.length) post({ type: 'keln.analytics.event', event: queue.shift(), locale });
    }

    function send(name, params) {
      if (!frame || !clientId) return;
      const checked = protocol.event(name, params);
      if (!checked) return;
      if (queue.length >= QUEUE_LIMIT) queue.shift();
      queue.push(checked);
      flush();
    }

    function load() {
      phase('loading');
      const mine = generation;
      const element = document.createElement('iframe');
      element.title = 'Keln analytics';
      element.hidden = true;
      element.setAttribute('aria-hidden', 'true');
      element.setAttribute('sandbox', 'allow-scripts allow-same-origin');
      element.referrerPolicy = 'no-referrer';
      element.addEventListener('load', () => {
        if (mine !== generation || !clientId) return;
        post({ type: 'keln.analytics.init', clientId, version, locale });
      });
      element.src = relayUrl;
      frame = element;
      document.body.appendChild(element);
      retryAt = environment.now() + RETRY_MS;
    }

    function sync(state, screen) {
      const analytics = state && state.analytics;
      const consent = Boolean(state && state.preferences && state.preferences.analyticsEnabled === true);
      const wanted = consent && analytics && typeof analytics.clientId === 'string' ? analytics.clientId : '';
      if (!wanted || !relayUrl) {
        clear();
        return;
      }
      if (wanted !== clientId) {
        clear();
        clientId = wanted;
        last = storedLast(clientId);
      }
      version = typeof state.version === 'string' ? state.version : '';
      locale = typeof state.language === 'string' && state.language ? state.language : 'en';
      if (!frame) {
        load();
      } else if (!ready && environment.now() > retryAt) {
        frame.remove();
        frame = null;
        generation += 1;
        load();
      }
      const events = Array.isArray(analytics.events) ? analytics.events : [];
      for (const item of events) {
        if (!item || typeof item.sequence !== 'number' || item.sequence <= last) continue;
        send(item.name, item.params);
        last = item.sequence;
      }
      storeLast();
      if (screen !== lastScreen) {
        lastScreen = screen;
        send('screen_view', { screen_name: screen });
      }
    }

    function receive(message) {
      if (!clientId || !frame || message.origin !== origin() || message.source !== frame.contentWindow) return;
      const data = message.data;
      if (!data || typeof data !== 'object') return;
      if (data.type === 'keln.analytics.ready') {
        ready = true;
        phase('ready');
        flush();
      } else if (data.type === 'keln.analytics.processed' && protocol.isKnownEvent(data.name)) {
        root.setAttribute('data-keln-analytics-last-event', data.name);
      }
    }

    window.addEventListener('message', receive);
    phase('disabled');
    return {
      sync,
      event: (name, params) => send(name, params || {}),
      // The relay page this build may frame, as the core's content policy names it.
      configure(url) {
        if (typeof url !== 'string' || !url.endsWith(RELAY_PATH) || url === relayUrl) return;
        clear();
        relayUrl = url;
      },
      queued: () => queue.length,
    };
  }

  if (typeof module !== 'undefined' && module.exports) module.exports = { createRelay };
  if (typeof document === 'undefined' || !global.KELNAnalyticsProtocol) return;

  let storage = null;
  try {
    storage = global.sessionStorage;
  } catch (error) {
    storage = null;
  }
  global.KELNAnalytics = createRelay({
    document,
    window: global,
    storage,
    now: () => Date.now(),
    protocol: global.KELNAnalyticsProtocol,
  });
})(typeof window !== 'undefined' ? window : globalThis);
