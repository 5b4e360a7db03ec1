'use strict';
// Small helpers that write replies.

function xmlEscape(text) {
  return String(text)
    .replace(/&/g, '&amp;')
    .replace(/</g, '&lt;')
    .replace(/>/g, '&gt;')
    .replace(/"/g, '&quot;')
    .replace(/'/g, '&apos;');
}

function send(res, status, contentType, body, headers = {}) {
  const data = Buffer.isBuffer(body) ? body : Buffer.from(body || '', 'utf8');
  res.writeHead(status, {
    ...(contentType ? { 'Content-Type': contentType } : {}),
    'Content-Length': data.length,
    ...headers,
  });
  res.end(data);
}

const XML_DECLARATION = '<?xml version="1.0" encoding="UTF-8"?>\n';

function sendXml(res, status, xml, headers) {
  send(res, status, 'application/xml', XML_DECLARATION + xml, headers);
}

// An S3-style error document.
function sendS3Error(res, status, code, message, extra = {}) {
  const detail = Object.entries(extra)
    .map(([name, value]) => `<${name}>${xmlEscape(value)}</${name}>`)
    .join('');
  sendXml(
    res,
    status,
    `<Error><Code>${xmlEscape(code)}</Code><Message>${xmlEscape(message)}</Message>${detail}` +
      `<RequestId>${Date.now().toString(16).toUpperCase()}</RequestId></Error>`,
  );
}

function sendJson(res, status, value) {
  send(res, status, 'application/json', JSON.stringify(value));
}

// An error page that is not XML, as a proxy in front of a service may send.
function sendHtml(res, status) {
  send(
    res,
    status,
    'text/html',
    `<html><head><title>${status} Error</title></head><body><h1>${status} Error</h1>` +
      '<p>The server is temporarily unable to service your request.</p></body></html>',
  );
}

// A reply that claims to be XML and is cut short.
function sendMalformedXml(res) {
  send(res, 200, 'application/xml', XML_DECLARATION + '<ListBucketResult><Name>broken</Na');
}

module.exports = { xmlEscape, send, sendXml, sendS3Error, sendJson, sendHtml, sendMalformedXml };
