'use strict';
// The relay the app's page frames: it accepts the app's messages, checks each event with the
// shared protocol rules, and forwards it to the website (which the development service records).

(() => {
  const protocol = window.KELNAnalyticsProtocol;
  // The app's page is served from a loopback port the system picks.
  const appOrigin = /^http:\/\/127\.0\.0\.1:[0-9]{1,5}$/;
  let parentOrigin = '';
  let clientId = '';

  function forward(record) {
    fetch('/windows/analytics/collect', {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify(record),
      keepalive: true,
    }).catch(() => {});
  }

  function reply(message) {
    window.parent.postMessage(message, parentOrigin);
  }

  function onInit(origin, message) {
    if (typeof message.clientId !== 'string' || message.clientId === '') return;
    parentOrigin = origin;
    clientId = message.clientId;
    forward({ type: 'init', clientId, version: String(message.version || ''), locale: String(message.locale || '') });
    document.documentElement.setAttribute('data-keln-relay', 'ready');
    reply({ type: 'keln.analytics.ready' });
  }

  function onEvent(origin, message) {
    if (!clientId || origin !== parentOrigin || !protocol) return;
    const given = message.event && typeof message.event === 'object' ? message.event : {};
    const checked = protocol.event(given.name, given.params);
    if (!checked) return;
    forward({ type: 'event', clientId, locale: String(message.locale || ''), name: checked.name, params: checked.params });
    reply({ type: 'keln.analytics.processed', name: checked.name });
  }

  window.addEventListener('message', (event) => {
    if (event.source !== window.parent || !appOrigin.test(event.origin)) return;
    const message = event.data;
    if (!message || typeof message !== 'object') return;
    if (message.type === 'keln.analytics.init') onInit(event.origin, message);
    else if (message.type === 'keln.analytics.event') onEvent(event.origin, message);
  });
})();
