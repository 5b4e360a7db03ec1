'use strict';
// The account API: temporary credentials on iam.<domain>, the invitation and
// the account creation on console.<domain>.

const { state, randomText, consume, setAccount, passwordMatches } = require('./state');
const { xmlEscape, sendXml, sendJson, sendHtml, sendMalformedXml } = require('./reply');

const UPPER_DIGITS = 'ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789';
const SECRET_ALPHABET = 'ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/';
const ALREADY_INVITED =
  'This email address was already invited and has created an account. Please log in with it.';

function pad(number, width) {
  return String(number).padStart(width, '0');
}

// The expiry text. "gmt" is what a "yyyy-MM-dd'T'HH:mm:ss.SSSZZZZ" formatter
// writes for a UTC time ("...000GMT"); the other forms are the ones such a
// formatter also reads leniently, plus one without milliseconds that it must
// refuse.
function formatExpires(date, form) {
  const base =
    `${date.getUTCFullYear()}-${pad(date.getUTCMonth() + 1, 2)}-${pad(date.getUTCDate(), 2)}` +
    `T${pad(date.getUTCHours(), 2)}:${pad(date.getUTCMinutes(), 2)}:${pad(date.getUTCSeconds(), 2)}`;
  const millis = '.' + pad(date.getUTCMilliseconds(), 3);
  if (typeof form === 'string' && form.startsWith('text:')) return form.slice(5);
  switch (form) {
    case 'gmtOffset':
      return base + millis + 'GMT+00:00';
    case 'rfc822':
      return base + millis + '+0000';
    case 'isoZ':
      return base + millis + 'Z';
    case 'noMillis':
      return base + 'GMT';
    case 'gmt':
    default:
      return base + millis + 'GMT';
  }
}

function parseForm(body) {
  const out = {};
  for (const [name, value] of new URLSearchParams(body.toString('utf8'))) out[name] = value;
  return out;
}

function errorResponse(code, message) {
  return (
    `<ErrorResponse><Error><Type>Sender</Type><Code>${xmlEscape(code)}</Code>` +
    `<Message>${xmlEscape(message)}</Message></Error>` +
    `<RequestId>${randomText(16, UPPER_DIGITS)}</RequestId></ErrorResponse>`
  );
}

function takeMalformed(service) {
  const knob = state.knobs.malformedXml && state.knobs.malformedXml[service];
  if (!knob) return false;
  const rule = typeof knob === 'object' ? knob : { count: knob };
  state.knobs.malformedXml[service] = rule;
  return consume(rule);
}

// Issues temporary keys for an account and registers them with the S3 side.
function issueKeys(email, s3) {
  const keyId = 'KOR' + randomText(17, UPPER_DIGITS);
  const secret = randomText(40, SECRET_ALPHABET);
  const now = Date.now();
  const lifetime = Number(state.knobs.keyLifetimeSeconds);
  const expiresAt = now + (Number.isFinite(lifetime) ? lifetime : 3600) * 1000;
  state.keys.set(keyId, { secret, email, issuedAt: now, expiresAt });
  s3.registerKey(keyId, secret);
  return { keyId, secret, expiresAt };
}

function handleIam(req, res, body, url, s3) {
  if (takeMalformed('iam')) return sendMalformedXml(res);
  const form = parseForm(body);
  if (req.method !== 'POST' || form.Action !== 'CreateTemporaryAccessCredentials') {
    return sendXml(res, 400, errorResponse('InvalidAction', `Could not find operation ${form.Action || ''}`));
  }
  const email = form.AccountName || '';
  let account = state.accounts.get(email);
  if (!account && state.knobs.acceptAnyAccount && email) {
    account = { email, password: form.Password || '', accountId: randomText(12, '0123456789') };
    setAccount(account);
  }
  if (state.knobs.unknownAccount || !account) {
    return sendXml(res, 404, errorResponse('NoSuchEntity', `The user with name ${email} cannot be found.`));
  }
  if (state.knobs.wrongPassword || !passwordMatches(account, form.Password || '')) {
    return sendXml(res, 403, errorResponse('InvalidPassword', 'Password incorrect'));
  }
  const { keyId, secret, expiresAt } = issueKeys(email, s3);
  sendXml(
    res,
    200,
    '<CreateTemporaryAccessCredentialsResponse><CreateTemporaryAccessCredentialsResult><AccessKey>' +
      `<AccessKeyId>${keyId}</AccessKeyId><SecretAccessKey>${xmlEscape(secret)}</SecretAccessKey>` +
      `<Expires>${xmlEscape(formatExpires(new Date(expiresAt), state.knobs.expiresFormat))}</Expires>` +
      `<UserName>${xmlEscape(email)}</UserName>` +
      '</AccessKey></CreateTemporaryAccessCredentialsResult>' +
      `<ResponseMetadata><RequestId>${randomText(16, UPPER_DIGITS)}</RequestId></ResponseMetadata>` +
      '</CreateTemporaryAccessCredentialsResponse>',
  );
}

function tryDecode(text) {
  try {
    return decodeURIComponent(text);
  } catch (err) {
    return text;
  }
}

function handleInvitation(req, res, body, url) {
  let request;
  try {
    request = JSON.parse(body.toString('utf8'));
  } catch (err) {
    return sendJson(res, 400, { inv_api_msg: 'Malformed request body' });
  }
  if (!request || typeof request !== 'object' || typeof request.email !== 'string') {
    return sendJson(res, 400, { inv_api_msg: 'Missing email' });
  }
  const token = state.knobs.invitationToken;
  if (token && req.headers['authorization'] !== token) {
    return sendJson(res, 401, { inv_api_msg: 'Unauthorized' });
  }
  const email = tryDecode(request.email);
  if (state.knobs.accountExists || state.accounts.has(email)) {
    return sendJson(res, 200, { inv_code: '', inv_api_msg: ALREADY_INVITED });
  }
  const invitation = {
    email,
    firstName: typeof request.first_name === 'string' ? tryDecode(request.first_name) : null,
    lastName: typeof request.last_name === 'string' ? tryDecode(request.last_name) : null,
    code: state.knobs.emptyInvitationCode ? '' : 'INV' + randomText(10, UPPER_DIGITS),
    path: url.pathname,
    authorization: req.headers['authorization'] || null,
  };
  state.invitations.push(invitation);
  sendJson(res, 200, { inv_code: invitation.code, inv_api_msg: 'Invitation sent' });
}

function handleCreateAccount(req, res, body) {
  if (takeMalformed('console')) return sendMalformedXml(res);
  const form = parseForm(body);
  const email = form.Name || '';
  const [invitationCode, number] = (form.Code || '').split(':');
  const createError = state.knobs.createAccountError;
  if (createError) {
    return sendXml(res, 400, errorResponse(createError.code || 'InternalFailure', createError.message || 'Failure'));
  }
  const known = state.invitations.some(inv => inv.code && inv.code === invitationCode);
  if (state.knobs.badInvitationCode || !known) {
    return sendXml(res, 400, errorResponse('InvalidInvitationCode', 'The invitation code is not valid.'));
  }
  const expected = state.knobs.verificationNumber;
  if (expected !== null && expected !== undefined && Number(number) !== Number(expected)) {
    return sendXml(res, 400, errorResponse('InvalidVerificationCode', 'The verification number is not valid.'));
  }
  if (state.accounts.has(email)) {
    return sendXml(res, 409, errorResponse('EntityAlreadyExists', `The account ${email} already exists.`));
  }
  const account = {
    email,
    password: form.Password || '',
    accountId: randomText(12, '0123456789'),
    activate: form.Activate || null,
    captcha: form['g-recaptcha-response'] || null,
  };
  setAccount(account);
  sendXml(
    res,
    200,
    '<CreateAccountResponse><CreateAccountResult><Account>' +
      `<AccountId>${account.accountId}</AccountId><AccountName>${xmlEscape(email)}</AccountName>` +
      '</Account></CreateAccountResult></CreateAccountResponse>',
  );
}

function handleConsole(req, res, body, url) {
  if (req.method === 'POST' && (url.pathname === '/api/invitation' || url.pathname === '/api/beta-invitation')) {
    return handleInvitation(req, res, body, url);
  }
  if (req.method === 'POST' && url.pathname === '/api/create-account') {
    return handleCreateAccount(req, res, body);
  }
  sendHtml(res, 404);
}

module.exports = { handleIam, handleConsole, formatExpires };
