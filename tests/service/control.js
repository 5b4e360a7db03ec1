'use strict';
// The control API for tests, on control.<domain>: JSON in and out, except the
// raw bytes of /objects.

const { state, reset, setKnobs, setAccount } = require('./state');
const { send, sendJson } = require('./reply');

// The names the client takes for an account's special buckets ("korimo--cloud-"
// or "korimo-immutable-cloud-" and a UUID): the only buckets it offers.
const SPECIAL_BUCKET = /^korimo-(.*)-cloud-[0-9a-f]{8}-?[0-9a-f]{4}-?[0-9a-f]{4}-?[0-9a-f]{4}-?[0-9a-f]{12}$/;

function parseJson(body) {
  if (!body.length) return {};
  return JSON.parse(body.toString('utf8'));
}

// "/objects/<bucket>/<key>" → [bucket, key], each percent-decoded.
function bucketAndKey(rest) {
  const slash = rest.indexOf('/');
  if (slash === -1) return [decodeURIComponent(rest), ''];
  return [decodeURIComponent(rest.slice(0, slash)), decodeURIComponent(rest.slice(slash + 1))];
}

async function handleControl(req, res, body, url, s3) {
  const method = req.method.toUpperCase();
  const route = url.pathname;
  let input;
  try {
    input = method === 'PUT' && route.startsWith('/objects/') ? null : parseJson(body);
  } catch (err) {
    return sendJson(res, 400, { error: 'body is not JSON: ' + err.message });
  }
  const ok = () => sendJson(res, 200, { ok: true });

  if (method === 'POST' && route === '/reset') {
    s3.reset();
    reset();
    return ok();
  }
  if (route === '/accounts') {
    if (method === 'GET') return sendJson(res, 200, [...state.accounts.values()]);
    if (method === 'POST') {
      if (typeof input.email !== 'string' || typeof input.password !== 'string') {
        return sendJson(res, 400, { error: 'email and password are required' });
      }
      setAccount({
        accountId: String(100000000000 + state.accounts.size),
        ...input,
      });
      return ok();
    }
  }
  if (route === '/knobs') {
    if (method === 'GET') return sendJson(res, 200, state.knobs);
    if (method === 'POST') {
      const unknown = setKnobs(input);
      if (unknown.length) return sendJson(res, 400, { error: 'unknown knobs: ' + unknown.join(', ') });
      return ok();
    }
  }
  if (method === 'GET' && route === '/request-counts') return sendJson(res, 200, state.requestCounts);
  if (route === '/requests') {
    if (method === 'DELETE') {
      state.requests = [];
      return ok();
    }
    if (method === 'GET') {
      const service = url.searchParams.get('service');
      const wanted = url.searchParams.get('method');
      return sendJson(
        res,
        200,
        state.requests.filter(
          r => (!service || r.service === service) && (!wanted || r.method === wanted.toUpperCase()),
        ),
      );
    }
  }
  if (method === 'POST' && route === '/expire-keys') {
    state.keysExpiredBefore = Date.now() + 1;
    return ok();
  }
  if (method === 'GET' && route === '/credentials') {
    return sendJson(
      res,
      200,
      [...state.keys.entries()].map(([accessKeyId, k]) => ({
        accessKeyId,
        email: k.email,
        issuedAt: new Date(k.issuedAt).toISOString(),
        expiresAt: new Date(k.expiresAt).toISOString(),
      })),
    );
  }
  if (method === 'GET' && route === '/invitations') return sendJson(res, 200, state.invitations);
  if (method === 'GET' && route === '/acls') return sendJson(res, 200, Object.fromEntries(state.acls));
  if (method === 'GET' && route === '/compliance') return sendJson(res, 200, Object.fromEntries(state.compliance));
  if (route === '/buckets') {
    if (method === 'GET') {
      const buckets = await s3.store.listBuckets();
      return sendJson(res, 200, buckets.map(b => b.name).sort());
    }
    if (method === 'POST') {
      if (typeof input.name !== 'string' || !input.name) return sendJson(res, 400, { error: 'name is required' });
      await s3.createBucket(input.name);
      if (typeof input.location === 'string') state.knobs.locations[input.name] = input.location;
      // This service keeps no owners: every account lists every bucket. The
      // client offers only an account's two special buckets, so the reply
      // says whether it will offer this one.
      return sendJson(res, 200, {
        ok: true,
        owner: null,
        listedTo: 'every account',
        offeredByTheClient: SPECIAL_BUCKET.test(input.name),
      });
    }
  }
  if (method === 'POST' && route.startsWith('/bulk-objects/')) {
    // {"key": "text", ...}: many small objects in one call.
    const bucket = decodeURIComponent(route.slice('/bulk-objects/'.length));
    if (!(await s3.bucketExists(bucket))) return sendJson(res, 404, { error: 'no such bucket' });
    if (!input || typeof input !== 'object') return sendJson(res, 400, { error: 'an object of key → text is required' });
    for (const [key, text] of Object.entries(input)) {
      await s3.putObject(bucket, key, Buffer.from(String(text), 'utf8'), 'binary/octet-stream');
    }
    return ok();
  }
  if (route.startsWith('/objects/')) {
    const [bucket, key] = bucketAndKey(route.slice('/objects/'.length));
    if (!bucket || !key) return sendJson(res, 400, { error: 'bucket and key are required' });
    if (!(await s3.bucketExists(bucket))) return sendJson(res, 404, { error: 'no such bucket' });
    if (method === 'PUT') {
      await s3.putObject(bucket, key, body, req.headers['content-type'] || 'binary/octet-stream');
      return ok();
    }
    if (method === 'GET') {
      const bytes = await s3.getObject(bucket, key);
      if (!bytes) return sendJson(res, 404, { error: 'no such key' });
      return send(res, 200, 'application/octet-stream', bytes);
    }
    if (method === 'DELETE') {
      await s3.store.deleteObject(bucket, key);
      return ok();
    }
  }
  if (method === 'GET' && route.startsWith('/keys/')) {
    const bucket = decodeURIComponent(route.slice('/keys/'.length));
    if (!(await s3.bucketExists(bucket))) return sendJson(res, 404, { error: 'no such bucket' });
    const prefix = url.searchParams.get('prefix') || '';
    return sendJson(res, 200, s3.allKeys(bucket).filter(k => k.startsWith(prefix)));
  }
  if (method === 'GET' && route.startsWith('/uploads/')) {
    const bucket = decodeURIComponent(route.slice('/uploads/'.length));
    return sendJson(res, 200, s3.uploads(bucket));
  }
  sendJson(res, 404, { error: `no route ${method} ${route}` });
}

module.exports = { handleControl };
