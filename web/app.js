'use strict';
// Shows the state the core serves until the full interface takes over.
(async () => {
  const text = document.getElementById('boot-text');
  try {
    const response = await fetch('state', { cache: 'no-store' });
    const state = await response.json();
    text.textContent = state.authenticated ? state.email : 'Keln ' + state.version;
  } catch (error) {
    text.textContent = String(error);
  }
})();
