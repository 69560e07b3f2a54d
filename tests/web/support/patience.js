'use strict';
// How long a test waits for what normally takes a moment: enough for a machine ten times slower
// and busy. Only a failing test ever waits it out.
module.exports = { PATIENCE: 60000 };
