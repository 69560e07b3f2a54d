'use strict';
// The analytics relay is switched off until the user consents.
