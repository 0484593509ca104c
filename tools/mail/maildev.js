#!/usr/bin/env node
'use strict';
// Starts maildev with its usual command-line options. maildev rethrows every error of its SMTP
// server except ECONNRESET, so one client that aborts the TLS handshake (for example one that
// does not trust the certificate) would end the process; here such errors are logged instead.
const mailserver = require('maildev/lib/mailserver');

mailserver.onSmtpError = (err) => {
  console.error(`smtp connection error: ${err.code || ''} ${err.message}`.trim());
};

const MailDev = require('maildev');
new MailDev().listen();
