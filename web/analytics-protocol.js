'use strict';
// Message shapes shared by the page and the analytics relay.
window.KELN_ANALYTICS_PROTOCOL = Object.freeze({ version: 1 });
