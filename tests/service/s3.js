'use strict';
// The S3 side: an embedded s3rver behind a front that answers what s3rver
// lacks or gets wrong (bucket location, ACLs, the compliance request, aborting
// a multipart upload, bucket listings) and applies the failure knobs.

const crypto = require('crypto');
const fs = require('fs');
const path = require('path');
const { Readable, Transform } = require('stream');
const S3rver = require('s3rver');
const S3Object = require('s3rver/lib/models/object');
const AWSAccount = require('s3rver/lib/models/account');
const S3Error = require('s3rver/lib/models/error');
const FilesystemStore = require('s3rver/lib/stores/filesystem');

const { DUMMY_ACCOUNT } = AWSAccount;

const { state, consume } = require('./state');
const { xmlEscape, send, sendXml, sendS3Error, sendHtml, sendMalformedXml } = require('./reply');

// s3rver's own putPart answers once a part's bytes went through its hash,
// before the file holding them is written and closed, so a completion sent
// right after the last part could join a short part. This one answers only
// when the part is on disk. Like S3 it refuses a part of an upload that is
// not open (s3rver made its folder again, so a part still arriving after an
// abort reopened the upload).
async function writePartBeforeAnswering(store, bucket, uploadId, partNumber, content) {
  const partPath = path.join(store.getResourcePath(bucket, undefined, 'uploads'), uploadId, partNumber.toString());
  if (!fs.existsSync(path.join(path.dirname(partPath), 'key'))) {
    content.resume();
    throw new S3Error('NoSuchUpload', 'The specified upload does not exist.', { UploadId: uploadId });
  }
  const [size, md5] = await new Promise((resolve, reject) => {
    const hash = crypto.createHash('md5');
    let total = 0;
    const counter = new Transform({
      transform(chunk, encoding, callback) {
        hash.update(chunk);
        total += chunk.length;
        callback(null, chunk);
      },
    });
    const file = fs.createWriteStream(partPath);
    content.on('error', reject);
    counter.on('error', reject);
    file.on('error', reject);
    file.on('close', () => resolve([total, hash.digest('hex')]));
    content.pipe(counter).pipe(file);
  });
  await fs.promises.writeFile(`${partPath}.md5`, md5);
  return { size, md5 };
}

// Replacements of each object so far ("bucket/key" -> count), for reads that
// must see one version whole (readObjectWhole).
const replacements = new Map();

// The metadata s3rver keeps of an object, as its putMetadata writes it.
function storedMetadata(metadata) {
  const json = {};
  for (const [name, value] of Object.entries(metadata || {})) {
    if (S3Object.ALLOWED_METADATA.includes(name) || name.startsWith('x-amz-meta-')) json[name] = value;
  }
  return JSON.stringify(json, null, 2);
}

// s3rver's own putObject answers (and writes the object's metadata) once
// the bytes went through its hash, before the file holding them is written
// and closed; a listing in between shows the object shorter than it is, and
// a read gets fewer bytes. This one answers only when the file is complete.
// Like S3 it replaces an object whole: the bytes go into a new file beside
// it, which is then renamed into place together with the new ETag and
// metadata (in one turn of the event loop), so that a GET still reading the
// former version keeps reading it, never a truncated or mixed file.
async function writeObjectBeforeAnswering(store, object) {
  const objectPath = store.getResourcePath(object.bucket, object.key, 'object');
  await fs.promises.mkdir(path.dirname(objectPath), { recursive: true });
  const staging = path.join(path.dirname(objectPath), `.${crypto.randomBytes(6).toString('hex')}.new`);
  let size;
  let md5;
  try {
    [size, md5] = await new Promise((resolve, reject) => {
      const hash = crypto.createHash('md5');
      let total = 0;
      const file = fs.createWriteStream(staging);
      file.on('error', reject);
      file.on('close', () => resolve([total, hash.digest('hex')]));
      if (Buffer.isBuffer(object.content)) {
        hash.update(object.content);
        total = object.content.length;
        file.end(object.content);
        return;
      }
      const counter = new Transform({
        transform(chunk, encoding, callback) {
          hash.update(chunk);
          total += chunk.length;
          callback(null, chunk);
        },
      });
      object.content.on('error', reject);
      counter.on('error', reject);
      object.content.pipe(counter).pipe(file);
    });
  } catch (err) {
    fs.rmSync(staging, { force: true });
    throw err;
  }
  fs.renameSync(staging, objectPath);
  fs.writeFileSync(store.getResourcePath(object.bucket, object.key, 'object.md5'), md5);
  fs.writeFileSync(store.getResourcePath(object.bucket, object.key, 'metadata.json'), storedMetadata(object.metadata));
  const id = `${object.bucket}/${object.key}`;
  replacements.set(id, (replacements.get(id) || 0) + 1);
  return { size, md5 };
}

// The knob `s3EtagStyle` ({style, keyPattern, partSize, noPartNumber}):
// matching objects show the ETag another kind of storage gives them.
// `multipart`: the ETag of an upload in parts of `partSize` bytes (the MD5
// of the parts' binary MD5s, "-" and the count), and a GET or HEAD with
// `partNumber` answers that part with `x-amz-mp-parts-count`, unless
// `noPartNumber` (then it answers the whole object, as a service that
// ignores the parameter). `kms` and `customerKey`: an ETag of 32
// hexadecimal digits that is not the MD5 of the bytes, with the header of
// server-side encryption by KMS or by a customer's key.
function etagStyleOf(key) {
  const rule = state.knobs.s3EtagStyle;
  if (!rule || !key || key.endsWith('/')) return null;
  if (rule.keyPattern && !new RegExp(rule.keyPattern).test(key)) return null;
  return rule;
}

function md5Of(bytes) {
  return crypto.createHash('md5').update(bytes).digest();
}

// The multipart ETag (unquoted) of `bytes` cut into parts of `partSize`.
function compositeEtag(bytes, partSize) {
  const digests = [];
  for (let at = 0; at < bytes.length || digests.length === 0; at += partSize) {
    digests.push(md5Of(bytes.subarray(at, Math.min(bytes.length, at + partSize))));
  }
  return `${md5Of(Buffer.concat(digests)).toString('hex')}-${digests.length}`;
}

// The ETag (unquoted) and the headers an object shows under the style; none
// when no style applies.
function styledVersion(store, bucket, key, md5) {
  const rule = etagStyleOf(key);
  if (!rule) return null;
  if (rule.style === 'multipart') {
    const bytes = fs.readFileSync(store.getResourcePath(bucket, key, 'object'));
    return { etag: compositeEtag(bytes, Number(rule.partSize) || 5 << 20), headers: {} };
  }
  const headers = styleHeaders(key);
  if (!headers) return null;
  return { etag: crypto.createHash('md5').update(`${md5}:${rule.style}`).digest('hex'), headers };
}

// The encryption headers of a GET or HEAD reply of an object under the
// style; none when no encryption style applies.
function styleHeaders(key) {
  const rule = etagStyleOf(key);
  if (rule && rule.style === 'kms') return { 'x-amz-server-side-encryption': 'aws:kms' };
  if (rule && rule.style === 'customerKey') return { 'x-amz-server-side-encryption-customer-algorithm': 'AES256' };
  return null;
}

// The store's getMetadata and putObject with the knob's ETags and headers.
function showEtagStyles(store) {
  const getMetadata = store.getMetadata.bind(store);
  store.getMetadata = async (bucket, key) => {
    const meta = await getMetadata(bucket, key);
    const styled = styledVersion(store, bucket, key, JSON.parse(meta.etag));
    if (!styled) return meta;
    return { ...meta, ...styled.headers, etag: JSON.stringify(styled.etag) };
  };
  const putObject = store.putObject;
  store.putObject = async object => {
    const stored = await putObject(object);
    const styled = styledVersion(store, object.bucket, object.key, stored.md5);
    return styled ? { ...stored, md5: styled.etag } : stored;
  };
}

// s3rver's getObject reads the metadata, then opens the object's file: a
// replacement in between would join the former version's ETag and length
// to the new bytes. This one reads again until no replacement came between.
function readObjectWhole(store) {
  const original = store.getObject.bind(store);
  return async (bucket, key, options) => {
    const id = `${bucket}/${key}`;
    for (;;) {
      const seen = replacements.get(id) || 0;
      const object = await original(bucket, key, options);
      if ((replacements.get(id) || 0) === seen) return object;
      if (object && object.content && typeof object.content.destroy === 'function') object.content.destroy();
    }
  };
}

// s3rver's copyObject copies onto the destination's file in place: a GET of
// the destination still reading would see it truncated. This one stores the
// copy as a new object (writeObjectBeforeAnswering) with the source's
// metadata, or the replacement given.
function copyObjectWhole(store) {
  const original = store.copyObject.bind(store);
  return async (srcBucket, srcKey, destBucket, destKey, replacementMetadata) => {
    const source = store.getResourcePath(srcBucket, srcKey, 'object');
    if (source === store.getResourcePath(destBucket, destKey, 'object')) {
      return original(srcBucket, srcKey, destBucket, destKey, replacementMetadata);
    }
    let metadata = replacementMetadata;
    if (!metadata) {
      const kept = await fs.promises.readFile(store.getResourcePath(srcBucket, srcKey, 'metadata.json')).catch(() => null);
      metadata = kept ? JSON.parse(kept) : {};
    }
    await store.putObject(new S3Object(destBucket, destKey, fs.createReadStream(source), metadata));
    return store.getMetadata(destBucket, destKey);
  };
}

const S3_NS = 'http://s3.amazonaws.com/doc/2006-03-01/';
const OBJECT_SUFFIX = '._S3rver_object';
const UPLOADS_DIR = '._S3rver_uploads';
const LISTING_PARAMS = new Set([
  'prefix',
  'marker',
  'delimiter',
  'max-keys',
  'encoding-type',
  'list-type',
  'continuation-token',
  'start-after',
  'fetch-owner',
]);

const DEFAULT_ERROR_CODES = {
  400: 'InvalidRequest',
  403: 'AccessDenied',
  404: 'NoSuchKey',
  409: 'OperationAborted',
  500: 'InternalError',
  503: 'SlowDown',
};

// The service holds keys of up to 1024 bytes (UTF-8) and refuses a longer
// one with KeyTooLongError.
const MAX_KEY_BYTES = 1024;
// s3rver keeps an object as files named after the key's last segment plus a
// suffix of up to 22 bytes ("._S3rver_metadata.json"), and each segment
// before it as a folder. A segment the file system cannot name makes those
// file calls fail, and a failed write there would end the whole process.
// Such keys are refused too: the store is stricter than the service there.
const NAME_MAX = 255;
const LONGEST_SUFFIX = Buffer.byteLength('._S3rver_metadata.json');

// s3rver keeps each segment of a key before the last as a folder of that
// name, so a key with an empty, "." or ".." segment ("a//b", "./x", "/abs",
// "../x") was not kept as itself: the file path folded it, and ".." even
// reached outside the bucket's folder. Such segments are kept escaped: an
// empty one as "%", "." and ".." as "%2E" and "%2E%2E", and a "%" of any
// other as "%25". The last segment is part of a longer file name and
// needs none of it.
function encodeFolderSegment(segment) {
  if (segment === '') return '%';
  const escaped = segment.replace(/%/g, '%25');
  if (escaped === '.') return '%2E';
  if (escaped === '..') return '%2E%2E';
  return escaped;
}

function decodeFolderSegment(name) {
  if (name === '%') return '';
  return name.replace(/%(25|2E)/g, (match, code) => (code === '25' ? '%' : '.'));
}

function mapFolderSegments(keyPath, map) {
  const segments = keyPath.split('/');
  const last = segments.pop();
  return [...segments.map(map), last].join('/');
}

FilesystemStore.encodeKeyPath = key => mapFolderSegments(key, encodeFolderSegment);
FilesystemStore.decodeKeyPath = keyPath => mapFolderSegments(keyPath, decodeFolderSegment);

// s3rver's own removal tidies the emptied folders up by the key as it is,
// not as it is stored: this one goes by the stored folders, and never above
// the bucket's.
async function deleteObjectAndEmptyFolders(store, bucket, key) {
  await Promise.all(
    ['object', 'object.md5', 'metadata.json'].map(resource =>
      fs.promises.unlink(store.getResourcePath(bucket, key, resource)).catch(err => {
        if (err.code !== 'ENOENT') throw err;
      }),
    ),
  );
  const bucketPath = store.getBucketPath(bucket);
  const folders = FilesystemStore.encodeKeyPath(key).split('/');
  folders.pop();
  // rmdir itself tells whether a folder is empty, without reading it (a
  // folder of 100,000 objects is read in a good part of a second).
  for (; folders.length; folders.pop()) {
    const folder = path.join(bucketPath, ...folders);
    try {
      fs.rmdirSync(folder);
    } catch (err) {
      if (err.code === 'ENOENT') continue;
      if (err.code === 'ENOTEMPTY' || err.code === 'EEXIST') break;
      throw err;
    }
  }
}

function keyAccepted(key) {
  if (Buffer.byteLength(key) > MAX_KEY_BYTES) return false;
  const segments = key.split('/');
  const last = segments.pop();
  return (
    Buffer.byteLength(last) + LONGEST_SUFFIX <= NAME_MAX &&
    segments.every(segment => Buffer.byteLength(encodeFolderSegment(segment)) <= NAME_MAX)
  );
}

// Whether an If-Match header ("*", or ETags separated by commas, quoted or
// not) names the object's ETag.
// The headers a GET reply of a stored object carries: its ETag, date and
// type, and its own user metadata and encryption headers, as a real reply.
function objectReplyHeaders(meta) {
  const headers = {
    ETag: meta.etag,
    'Last-Modified': new Date(meta['last-modified']).toUTCString(),
    'Content-Type': meta['content-type'] || 'binary/octet-stream',
  };
  for (const [name, value] of Object.entries(meta)) {
    if (name.startsWith('x-amz-meta-') || name.startsWith('x-amz-server-side-encryption')) headers[name] = value;
  }
  return headers;
}

function etagMatches(header, etag) {
  const bare = text => text.trim().replace(/^W\//, '').replace(/^"(.*)"$/, '$1');
  return header.split(',').some(tag => tag.trim() === '*' || bare(tag) === bare(String(etag)));
}

// The bucket and key named by an x-amz-copy-source header ("/bucket/key" or
// "bucket/key", percent-encoded), or null when it names none.
function copySourceOf(header) {
  let text;
  try {
    text = decodeURIComponent(header.split('?')[0]);
  } catch (e) {
    return null;
  }
  const parts = text.replace(/^\//, '').split('/');
  return parts.length < 2 ? null : { bucket: parts[0], key: parts.slice(1).join('/') };
}

function copySourceKey(header) {
  const source = copySourceOf(header);
  return source ? source.key : null;
}

function byteCompare(a, b) {
  return Buffer.compare(Buffer.from(a, 'utf8'), Buffer.from(b, 'utf8'));
}

// The first index from start on whose key passes a test that, once true,
// stays true for every later key.
function firstIndex(keys, start, passes) {
  let low = start;
  let high = keys.length;
  while (low < high) {
    const middle = (low + high) >> 1;
    if (passes(keys[middle])) high = middle;
    else low = middle + 1;
  }
  return low;
}

// A request whose body was already read, replayed for s3rver.
function replayRequest(req, body) {
  const replay = new Readable({ read() {} });
  for (const field of [
    'method',
    'url',
    'headers',
    'rawHeaders',
    'httpVersion',
    'httpVersionMajor',
    'httpVersionMinor',
    'socket',
    'connection',
    'trailers',
    'rawTrailers',
  ]) {
    replay[field] = req[field];
  }
  replay.complete = true;
  if (body.length) replay.push(body);
  replay.push(null);
  return replay;
}

// Access key id of a signed request (header or presigned query), if any.
function accessKeyOf(req, query) {
  const auth = req.headers['authorization'] || '';
  let match = /Credential=([^/,\s]+)/.exec(auth);
  if (match) return match[1];
  match = /^AWS ([^:]+):/.exec(auth);
  if (match) return match[1];
  const credential = query.get('X-Amz-Credential');
  if (credential) return credential.split('/')[0];
  return query.get('AWSAccessKeyId') || null;
}

class S3Front {
  constructor(directory) {
    this.directory = directory;
    this.s3rver = new S3rver({
      silent: true,
      directory,
      vhostBuckets: false,
      resetOnClose: false,
    });
    this.store = this.s3rver.store;
    this.store.putPart = writePartBeforeAnswering.bind(null, this.store);
    this.store.putObject = writeObjectBeforeAnswering.bind(null, this.store);
    this.store.getObject = readObjectWhole(this.store);
    this.store.copyObject = copyObjectWhole(this.store);
    this.store.deleteObject = deleteObjectAndEmptyFolders.bind(null, this.store);
    showEtagStyles(this.store);
    // Whatever changes the keys drops the kept listings, also when the
    // request that asked for it was cut before the store was done.
    for (const name of ['putBucket', 'deleteBucket', 'putObject', 'copyObject', 'deleteObject', 'putObjectMultipart']) {
      const original = this.store[name].bind(this.store);
      this.store[name] = async (...args) => {
        this.noteChange();
        try {
          return await original(...args);
        } finally {
          this.noteChange();
        }
      };
    }
    this.koa = this.s3rver.callback();
  }

  // Forgets every bucket and every issued key.
  reset() {
    this.store.reset();
    this.noteChange();
    for (const keyId of state.keys.keys()) DUMMY_ACCOUNT.revokeAccessKey(keyId);
  }

  // Makes an issued key usable for signing.
  registerKey(keyId, secret) {
    DUMMY_ACCOUNT.createKeyPair(keyId, secret);
  }

  bucketPath(bucket) {
    return path.join(this.directory, bucket);
  }

  async bucketExists(bucket) {
    return !!(await this.store.getBucket(bucket));
  }

  async createBucket(bucket) {
    await this.store.putBucket(bucket);
  }

  async putObject(bucket, key, bytes, contentType = 'binary/octet-stream') {
    const object = new S3Object(bucket, key, bytes, { 'content-type': contentType });
    await this.store.putObject(object);
  }

  async getObject(bucket, key) {
    const object = await this.store.getObject(bucket, key);
    if (!object || !object.content) return null;
    const chunks = [];
    for await (const chunk of object.content) chunks.push(chunk);
    return Buffer.concat(chunks);
  }

  // Every key of the bucket in S3 order (by UTF-8 bytes).
  allKeys(bucket) {
    return this.keysUnder(bucket, '');
  }

  // Any request that may change a bucket calls this as it arrives and as it
  // ends, so that no listing is answered from keys read before the change.
  noteChange() {
    this.keyGeneration = (this.keyGeneration || 0) + 1;
    if (this.keyIndex) this.keyIndex.clear();
  }

  // Every key below a folder ('' for the whole bucket; else ending in '/'),
  // in S3 order. Only that folder's subtree is read, and the sorted keys are
  // kept until the next change, so a listing of a large folder reads and
  // sorts it once rather than once per page. The array is shared: callers
  // must not change it.
  keysUnder(bucket, folder) {
    if (!this.keyIndex) this.keyIndex = new Map();
    const id = `${bucket}\n${folder}`;
    const held = this.keyIndex.get(id);
    if (held) return held;
    const root = path.join(this.bucketPath(bucket), ...folder.split('/').slice(0, -1).map(encodeFolderSegment));
    const found = [];
    const walk = (dir, rel) => {
      let names;
      try {
        names = fs.readdirSync(dir, { withFileTypes: true });
      } catch (err) {
        if (err.code === 'ENOENT' || err.code === 'ENOTDIR') return;
        throw err;
      }
      for (const entry of names) {
        if (rel === '' && entry.name === UPLOADS_DIR) continue;
        if (entry.isDirectory()) {
          walk(path.join(dir, entry.name), rel + decodeFolderSegment(entry.name) + '/');
        } else if (entry.name.endsWith(OBJECT_SUFFIX)) {
          const key = rel + entry.name.slice(0, -OBJECT_SUFFIX.length);
          // Each byte as one character: plain string order is then byte order.
          found.push({ key, bytes: Buffer.from(key, 'utf8').toString('latin1') });
        }
      }
    };
    walk(root, folder);
    return this.keepKeys(id, found);
  }

  // The keys a listing of a folder ('' or ending in '/') by the delimiter
  // '/' needs: the folder's own keys and one key of each sub-folder that
  // holds any, which the listing rolls up into that sub-folder's prefix as
  // it would all of them. A real service answers such a listing from its
  // index; reading the whole subtree instead held every other request of
  // this one-threaded server for as long as the bucket was large (a
  // listing of the bucket's top behind a client's read of a range).
  folderKeysUnder(bucket, folder) {
    if (!this.keyIndex) this.keyIndex = new Map();
    const id = `${bucket}\n${folder}\n/`;
    const held = this.keyIndex.get(id);
    if (held) return held;
    const root = path.join(this.bucketPath(bucket), ...folder.split('/').slice(0, -1).map(encodeFolderSegment));
    const entriesOf = dir => {
      try {
        return fs.readdirSync(dir, { withFileTypes: true });
      } catch (err) {
        if (err.code === 'ENOENT' || err.code === 'ENOTDIR') return [];
        throw err;
      }
    };
    // Any one key below a sub-folder (null when it holds none), read only
    // as far as the first one found.
    const anyKey = (dir, rel) => {
      let handle;
      try {
        handle = fs.opendirSync(dir);
      } catch (err) {
        if (err.code === 'ENOENT' || err.code === 'ENOTDIR') return null;
        throw err;
      }
      const folders = [];
      try {
        for (let entry = handle.readSync(); entry !== null; entry = handle.readSync()) {
          if (entry.isDirectory()) {
            folders.push(entry.name);
          } else if (entry.name.endsWith(OBJECT_SUFFIX)) {
            return rel + entry.name.slice(0, -OBJECT_SUFFIX.length);
          }
        }
      } finally {
        handle.closeSync();
      }
      for (const name of folders) {
        const key = anyKey(path.join(dir, name), rel + decodeFolderSegment(name) + '/');
        if (key !== null) return key;
      }
      return null;
    };
    const found = [];
    for (const entry of entriesOf(root)) {
      if (folder === '' && entry.name === UPLOADS_DIR) continue;
      let key = null;
      if (entry.isDirectory()) {
        key = anyKey(path.join(root, entry.name), folder + decodeFolderSegment(entry.name) + '/');
      } else if (entry.name.endsWith(OBJECT_SUFFIX)) {
        key = folder + entry.name.slice(0, -OBJECT_SUFFIX.length);
      }
      if (key !== null) found.push({ key, bytes: Buffer.from(key, 'utf8').toString('latin1') });
    }
    return this.keepKeys(id, found);
  }

  // Sorts the keys found in S3 order and keeps them under `id` until the
  // next change.
  keepKeys(id, found) {
    found.sort((a, b) => (a.bytes < b.bytes ? -1 : a.bytes > b.bytes ? 1 : 0));
    const keys = found.map(item => item.key);
    if (this.keyIndex.size >= 64) this.keyIndex.clear();
    this.keyIndex.set(id, keys);
    return keys;
  }

  // Pending multipart uploads of a bucket: [{uploadId, key}].
  uploads(bucket) {
    const dir = path.join(this.bucketPath(bucket), UPLOADS_DIR);
    let ids = [];
    try {
      ids = fs.readdirSync(dir);
    } catch (err) {
      if (err.code !== 'ENOENT') throw err;
    }
    return ids.map(uploadId => {
      let key = null;
      try {
        key = fs.readFileSync(path.join(dir, uploadId, 'key'), 'utf8');
      } catch (err) {
        // an upload being set up
      }
      return { uploadId, key };
    });
  }

  // One listing page. Folders that hold only sub-folders are rolled up like
  // any other common prefix, entries and prefixes share max-keys, and the
  // marker may fall inside a rolled-up prefix.
  listPage(bucket, { prefix, delimiter, after, maxKeys }) {
    const entries = [];
    let truncated = false;
    let lastPrefix = null;
    const folder = prefix.slice(0, prefix.lastIndexOf('/') + 1);
    const keys = delimiter === '/' && prefix === folder ? this.folderKeysUnder(bucket, folder) : this.keysUnder(bucket, folder);
    // The keys under the prefix lie together; start at the first one past
    // both the prefix's start and the marker.
    let index = firstIndex(keys, 0, key => byteCompare(key, prefix) >= 0);
    if (after) index = firstIndex(keys, index, key => byteCompare(key, after) > 0);
    while (index < keys.length) {
      const key = keys[index];
      if (!key.startsWith(prefix)) break;
      index += 1;
      let entry = { key };
      if (delimiter) {
        const cut = key.indexOf(delimiter, prefix.length);
        if (cut !== -1) {
          const common = key.slice(0, cut + delimiter.length);
          // The rest of a rolled-up prefix is skipped in one step.
          index = firstIndex(keys, index, other => !other.startsWith(common));
          if (common === lastPrefix) continue;
          if (after && byteCompare(common, after) <= 0) continue;
          entry = { prefix: common };
        }
      }
      if (entries.length >= maxKeys) {
        truncated = true;
        break;
      }
      entries.push(entry);
      if (entry.prefix) lastPrefix = entry.prefix;
    }
    return { entries, truncated };
  }

  async listBucket(res, bucket, query) {
    const v2 = query.get('list-type') === '2';
    const prefix = query.get('prefix') || '';
    const delimiter = query.get('delimiter') || '';
    const urlEncoding = query.get('encoding-type') === 'url';
    let maxKeys = 1000;
    if (query.has('max-keys')) {
      const text = query.get('max-keys');
      if (!/^\d+$/.test(text)) {
        return sendS3Error(res, 400, 'InvalidArgument', 'Provided max-keys not an integer or within integer range');
      }
      maxKeys = Math.min(1000, Number(text));
    }
    if (state.knobs.s3ListPageSize > 0) maxKeys = Math.min(maxKeys, state.knobs.s3ListPageSize);
    const listDelay = Number(state.knobs.s3ListDelayMs) || 0;
    if (listDelay > 0) await new Promise(resolve => setTimeout(resolve, listDelay));
    let after = '';
    if (v2) {
      const token = query.get('continuation-token');
      after = token ? Buffer.from(token, 'base64').toString('utf8') : query.get('start-after') || '';
    } else {
      after = query.get('marker') || '';
    }
    const { entries, truncated } = this.listPage(bucket, { prefix, delimiter, after, maxKeys });
    const enc = text => xmlEscape(urlEncoding ? encodeURIComponent(text) : text);
    const withOwner = !v2 || query.get('fetch-owner') === 'true';
    const owner = `<Owner><ID>${DUMMY_ACCOUNT.id}</ID><DisplayName>${xmlEscape(DUMMY_ACCOUNT.displayName)}</DisplayName></Owner>`;
    const parts = [];
    const prefixes = [];
    for (const entry of entries) {
      if (entry.prefix !== undefined) {
        prefixes.push(`<CommonPrefixes><Prefix>${enc(entry.prefix)}</Prefix></CommonPrefixes>`);
        continue;
      }
      const meta = await this.store.getMetadata(bucket, entry.key).catch(() => null);
      if (!meta) continue; // removed meanwhile
      parts.push(
        `<Contents><Key>${enc(entry.key)}</Key>` +
          `<LastModified>${new Date(meta['last-modified']).toISOString()}</LastModified>` +
          `<ETag>${xmlEscape(meta.etag)}</ETag><Size>${meta['content-length']}</Size>` +
          (withOwner ? owner : '') +
          '<StorageClass>STANDARD</StorageClass></Contents>',
      );
    }
    const last = entries.length ? entries[entries.length - 1] : null;
    const lastName = last ? (last.prefix !== undefined ? last.prefix : last.key) : '';
    let head = `<Name>${xmlEscape(bucket)}</Name><Prefix>${enc(prefix)}</Prefix>`;
    if (v2) {
      if (query.get('continuation-token')) {
        head += `<ContinuationToken>${xmlEscape(query.get('continuation-token'))}</ContinuationToken>`;
      } else if (query.get('start-after')) {
        head += `<StartAfter>${enc(query.get('start-after'))}</StartAfter>`;
      }
      if (truncated) {
        head += `<NextContinuationToken>${Buffer.from(lastName, 'utf8').toString('base64')}</NextContinuationToken>`;
      }
      head += `<KeyCount>${entries.length}</KeyCount>`;
    } else {
      head += `<Marker>${enc(query.get('marker') || '')}</Marker>`;
      // Like S3: the next marker is only given when a delimiter was asked for.
      if (truncated && delimiter) head += `<NextMarker>${enc(lastName)}</NextMarker>`;
    }
    head += `<MaxKeys>${query.has('max-keys') ? xmlEscape(query.get('max-keys')) : 1000}</MaxKeys>`;
    if (delimiter) head += `<Delimiter>${enc(delimiter)}</Delimiter>`;
    if (urlEncoding) head += '<EncodingType>url</EncodingType>';
    head += `<IsTruncated>${truncated}</IsTruncated>`;
    sendXml(res, 200, `<ListBucketResult xmlns="${S3_NS}">${head}${parts.join('')}${prefixes.join('')}</ListBucketResult>`);
  }

  aclXml(canned) {
    const owner = `<ID>${DUMMY_ACCOUNT.id}</ID><DisplayName>${xmlEscape(DUMMY_ACCOUNT.displayName)}</DisplayName>`;
    const grant = (grantee, permission) => `<Grant>${grantee}<Permission>${permission}</Permission></Grant>`;
    const ownerGrantee = `<Grantee xmlns:xsi="http://www.w3.org/2001/XMLSchema-instance" xsi:type="CanonicalUser">${owner}</Grantee>`;
    const allUsers =
      '<Grantee xmlns:xsi="http://www.w3.org/2001/XMLSchema-instance" xsi:type="Group">' +
      '<URI>http://acs.amazonaws.com/groups/global/AllUsers</URI></Grantee>';
    const grants = [grant(ownerGrantee, 'FULL_CONTROL')];
    if (canned === 'public-read' || canned === 'public-read-write') grants.push(grant(allUsers, 'READ'));
    if (canned === 'public-read-write') grants.push(grant(allUsers, 'WRITE'));
    return `<AccessControlPolicy xmlns="${S3_NS}"><Owner>${owner}</Owner><AccessControlList>${grants.join('')}</AccessControlList></AccessControlPolicy>`;
  }

  // Whether a failure knob answers this request instead of the server.
  applyFailureKnobs(req, res, bucket, key, query) {
    const method = req.method.toUpperCase();
    for (const rule of state.knobs.s3Failures || []) {
      if (rule.method && rule.method.toUpperCase() !== method) continue;
      if (rule.bucket && rule.bucket !== bucket) continue;
      if (rule.keyPattern && !new RegExp(rule.keyPattern).test(key)) continue;
      // `copy`: only copies (true) or only requests that are none (false).
      if (typeof rule.copy === 'boolean' && rule.copy !== Boolean(req.headers['x-amz-copy-source'])) continue;
      if (rule.prefixPattern !== undefined && rule.prefixPattern !== null) {
        // Only listings of the bucket, by the prefix they ask for.
        if (method !== 'GET' || key || ![...query.keys()].every(name => LISTING_PARAMS.has(name))) continue;
        if (!new RegExp(rule.prefixPattern).test(query.get('prefix') || '')) continue;
      }
      if (rule.markerPattern !== undefined && rule.markerPattern !== null) {
        // Only the pages of a listing after the first, by where they start.
        const from = query.get('marker') || query.get('start-after') || query.get('continuation-token') || '';
        if (method !== 'GET' || key || !from || !new RegExp(rule.markerPattern).test(from)) continue;
      }
      if (!consume(rule)) continue;
      const status = rule.status || 500;
      if (rule.html) {
        sendHtml(res, status);
      } else {
        sendS3Error(res, status, rule.code || DEFAULT_ERROR_CODES[status] || 'InternalError', rule.message || 'Injected failure');
      }
      return true;
    }
    return false;
  }

  // Cuts a GET object reply after the knob's number of body bytes.
  armDrop(req, res, key) {
    const rule = state.knobs.dropAfterBytes;
    if (!rule || req.method !== 'GET' || !key) return;
    if (rule.keyPattern && !new RegExp(rule.keyPattern).test(key)) return;
    if (!consume(rule)) return;
    const limit = Number(rule.bytes) || 0;
    let sent = 0;
    let cutting = false;
    const write = res.write.bind(res);
    const end = res.end.bind(res);
    res.write = (chunk, ...rest) => {
      if (cutting) return false;
      const data = Buffer.isBuffer(chunk) ? chunk : Buffer.from(chunk);
      if (sent + data.length > limit) {
        cutting = true;
        const part = data.subarray(0, Math.max(0, limit - sent));
        sent = limit;
        if (part.length) write(part);
        setImmediate(() => res.socket && res.socket.destroy());
        return false;
      }
      sent += data.length;
      return write(chunk, ...rest);
    };
    res.end = (chunk, encoding, callback) => {
      if (chunk && typeof chunk !== 'function') res.write(chunk);
      if (cutting) return res;
      return end(typeof chunk === 'function' ? chunk : typeof encoding === 'function' ? encoding : callback);
    };
  }

  // Answers a GET object as the knob `s3GetReply` alters it, with the
  // object's own ETag: true when it did. Modes: `errorDocument` (200 holding
  // an S3 error document), `short` (the first `bytes` of the body, the
  // length saying so), `lengthShort` (the whole body under a Content-Length
  // `bytes` short of it, the connection kept open), `lengthLong` (a
  // Content-Length `bytes` past the body, then the connection closed),
  // `otherBytes` (as many bytes, each one changed). With `ranged: true` only
  // GETs with a Range header are altered.
  async answerAltered(req, res, bucket, key) {
    const rule = state.knobs.s3GetReply;
    if (!rule || (rule.keyPattern && !new RegExp(rule.keyPattern).test(key))) return false;
    if (rule.ranged && !req.headers.range) return false;
    const meta = await this.store.getMetadata(bucket, key).catch(() => null);
    if (!meta || !consume(rule)) return false;
    const whole = await fs.promises.readFile(this.store.getResourcePath(bucket, key, 'object'));
    const headers = objectReplyHeaders(meta);
    let status = 200;
    let body = whole;
    const range = /^bytes=(\d+)-(\d*)$/.exec(req.headers.range || '');
    if (range) {
      const first = Number(range[1]);
      const last = Math.min(range[2] ? Number(range[2]) : whole.length - 1, whole.length - 1);
      status = 206;
      body = whole.subarray(first, last + 1);
      headers['Content-Range'] = `bytes ${first}-${last}/${whole.length}`;
    }
    const by = Number(rule.bytes);
    let length = body.length;
    switch (rule.mode) {
      case 'errorDocument':
        status = 200;
        delete headers['Content-Range'];
        headers['Content-Type'] = 'application/xml';
        body = Buffer.from('<?xml version="1.0" encoding="UTF-8"?>\n<Error><Code>InternalError</Code>' +
          '<Message>We encountered an internal error. Please try again.</Message></Error>');
        length = body.length;
        break;
      case 'short':
        body = body.subarray(0, Number.isFinite(by) ? by : Math.floor(body.length / 2));
        length = body.length;
        break;
      case 'lengthShort':
        length = Math.max(0, body.length - (by || 5));
        break;
      case 'lengthLong':
        length = body.length + (by || 5);
        break;
      case 'otherBytes':
        body = Buffer.from(body.map(b => b ^ 0x5a));
        break;
      default:
        return false;
    }
    headers['Content-Length'] = String(length);
    res.writeHead(status, headers);
    if (rule.mode === 'lengthLong') {
      res.write(body, () => setImmediate(() => res.socket && res.socket.destroy()));
      return true;
    }
    res.end(body);
    return true;
  }

  // A GET or HEAD of one part (`partNumber`) of an object of the knob
  // s3EtagStyle, tied to a version by If-Match where asked: the part of a
  // multipart-style object, else (or with `noPartNumber`) the whole object.
  async answerPart(req, res, method, bucket, key, query) {
    const meta = await this.store.getMetadata(bucket, key).catch(() => null);
    if (!meta) return sendS3Error(res, 404, 'NoSuchKey', 'The specified key does not exist.', { Key: key });
    if (req.headers['if-match'] && !etagMatches(req.headers['if-match'], meta.etag)) {
      return sendS3Error(res, 412, 'PreconditionFailed', 'At least one of the pre-conditions you specified did not hold', {
        Condition: 'If-Match',
      });
    }
    const whole = await fs.promises.readFile(this.store.getResourcePath(bucket, key, 'object'));
    const headers = objectReplyHeaders(meta);
    const rule = etagStyleOf(key);
    let status = 200;
    let body = whole;
    if (rule && rule.style === 'multipart' && !rule.noPartNumber) {
      const partSize = Number(rule.partSize) || 5 << 20;
      const count = Math.max(1, Math.ceil(whole.length / partSize));
      const number = Number(query.get('partNumber'));
      if (!Number.isInteger(number) || number < 1 || number > count) {
        return sendS3Error(res, 416, 'InvalidPartNumber', 'The requested partnumber is not satisfiable');
      }
      const first = (number - 1) * partSize;
      body = whole.subarray(first, Math.min(whole.length, first + partSize));
      status = 206;
      headers['Content-Range'] = `bytes ${first}-${first + body.length - 1}/${whole.length}`;
      headers['x-amz-mp-parts-count'] = String(count);
    }
    headers['Content-Length'] = String(body.length);
    res.writeHead(status, headers);
    res.end(method === 'HEAD' ? undefined : body);
    return undefined;
  }

  // Leaves a second, complete reply on the connection once a matching GET
  // object reply has gone out, written straight onto the socket: a client
  // that uses the connection again reads it as the answer to its next
  // request. It carries `body` (default 16 bytes of "stray"), `status`
  // (default 200) and the ETag `etag` when one is given.
  armStrayReply(req, res, key) {
    const rule = state.knobs.s3StrayReply;
    if (!rule || req.method !== 'GET' || !key) return;
    if (rule.keyPattern && !new RegExp(rule.keyPattern).test(key)) return;
    if (!consume(rule)) return;
    const socket = req.socket;
    const body = Buffer.from(typeof rule.body === 'string' ? rule.body : 'stray-stray-stra', 'utf8');
    const status = Number(rule.status) || 200;
    const lines = [
      `HTTP/1.1 ${status} OK`,
      'Content-Type: binary/octet-stream',
      `Content-Length: ${body.length}`,
      `Date: ${new Date().toUTCString()}`,
      'Connection: keep-alive',
    ];
    if (rule.etag) lines.push(`ETag: ${rule.etag}`);
    const raw = Buffer.concat([Buffer.from(lines.join('\r\n') + '\r\n\r\n'), body]);
    res.on('finish', () => {
      if (socket && !socket.destroyed) socket.write(raw);
    });
  }

  // Paces a GET object reply's body at the knob's rate. Whole-object GETs
  // only, unless the rule says `ranged: true`; a ranged GET then goes at the
  // same pace. The pace holds per reply, from its first body byte.
  armThrottle(req, res, key) {
    const rule = state.knobs.s3GetThrottle;
    if (!rule || req.method !== 'GET' || !key) return;
    if (req.headers['range'] && !rule.ranged) return;
    if (rule.keyPattern && !new RegExp(rule.keyPattern).test(key)) return;
    const rate = Number(rule.bytesPerSecond) || 0;
    if (rate <= 0) return;
    const piece = Math.max(1, Math.min(16384, Math.floor(rate / 20)));
    const write = res.write.bind(res);
    const end = res.end.bind(res);
    let started = null;
    let sent = 0;
    let queue = Promise.resolve();
    const gone = () => res.destroyed || !res.socket || res.socket.destroyed;
    const pace = async data => {
      for (let at = 0; at < data.length; at += piece) {
        if (gone()) return;
        const part = data.subarray(at, at + piece);
        if (started === null) started = Date.now();
        sent += part.length;
        const wait = started + (sent * 1000) / rate - Date.now();
        if (wait > 0) await new Promise(resolve => setTimeout(resolve, wait));
        if (gone()) return;
        write(part);
      }
    };
    // Every write is queued and answers false; 'drain' follows once the
    // queued bytes went out, so a piped body waits for the pace.
    res.write = (chunk, encoding, callback) => {
      const text = typeof encoding === 'string' ? encoding : 'utf8';
      const data = Buffer.isBuffer(chunk) ? chunk : Buffer.from(chunk, text);
      queue = queue.then(() => pace(data)).then(() => {
        if (typeof encoding === 'function') encoding();
        if (typeof callback === 'function') callback();
        res.emit('drain');
      });
      return false;
    };
    res.end = (chunk, encoding, callback) => {
      if (chunk && typeof chunk !== 'function') res.write(chunk, typeof encoding === 'function' ? undefined : encoding);
      const done = [chunk, encoding, callback].find(value => typeof value === 'function');
      queue = queue.then(() => {
        if (!gone()) end(done);
      });
      return res;
    };
  }

  async handle(req, res, body, url) {
    const query = url.searchParams;
    const pathname = url.pathname;
    const slash = pathname.indexOf('/', 1);
    const bucket = decodeURIComponent(slash === -1 ? pathname.slice(1) : pathname.slice(1, slash));
    const key = slash === -1 ? '' : decodeURIComponent(pathname.slice(slash + 1));
    const method = req.method.toUpperCase();

    // Issued keys that are too old, or expired by the knob.
    const keyId = accessKeyOf(req, query);
    const issued = keyId && state.keys.get(keyId);
    if (issued && (Date.now() >= issued.expiresAt || issued.issuedAt < state.keysExpiredBefore)) {
      return sendS3Error(res, state.knobs.expiredKeyStatus || 403, 'ExpiredToken', 'The provided token has expired.');
    }

    // The front answers some requests itself: refuse unknown keys as s3rver does.
    if (keyId && !AWSAccount.registry.has(keyId)) {
      return sendS3Error(res, 403, 'InvalidAccessKeyId', 'The AWS Access Key Id you provided does not exist in our records.', {
        AWSAccessKeyId: keyId,
      });
    }
    // A held request stays open, unhandled, until its client goes away:
    // the client is killed at a known point of its work.
    const hold = state.knobs.s3Hold;
    if (hold && (!hold.method || hold.method.toUpperCase() === method) &&
        (!hold.keyPattern || new RegExp(hold.keyPattern).test(key))) {
      hold.seen = (hold.seen || 0) + 1;
      if (hold.seen > (Number(hold.after) || 0)) {
        hold.held = (hold.held || 0) + 1;
        return;
      }
    }
    // A request carried out whose answer is lost: the reply is swallowed and
    // the connection stays silent until its client gives up on it.
    const unanswered = state.knobs.s3Unanswered;
    if (unanswered && (!unanswered.method || unanswered.method.toUpperCase() === method) &&
        (!unanswered.keyPattern || new RegExp(unanswered.keyPattern).test(key)) && consume(unanswered)) {
      res.writeHead = () => res;
      res.setHeader = () => res;
      res.write = () => true;
      res.end = () => res;
      res.flushHeaders = () => {};
    }
    if (this.applyFailureKnobs(req, res, bucket, key, query)) return;
    const malformed = state.knobs.malformedXml && state.knobs.malformedXml.s3;
    if (malformed && method === 'GET' && !key) {
      const rule = typeof malformed === 'object' ? malformed : { count: malformed };
      if (typeof malformed !== 'object') state.knobs.malformedXml.s3 = rule;
      if (consume(rule)) return sendMalformedXml(res);
    }
    if (method === 'GET' && state.knobs.s3GetLatencyMs > 0) {
      await new Promise(resolve => setTimeout(resolve, state.knobs.s3GetLatencyMs));
    }
    // A held PUT has all its bytes here and is stored once the wait is over,
    // whether or not its sender still listens (as a real service may),
    // unless the rule says `store: false`: then it is never stored nor
    // answered, as by a service that lost it.
    const held = state.knobs.s3PutLatency;
    if (method === 'PUT' && key && held && !query.has('acl') && !req.headers['x-amz-copy-source'] &&
        (!held.keyPattern || new RegExp(held.keyPattern).test(key)) && consume(held)) {
      await new Promise(resolve => setTimeout(resolve, Number(held.ms) || 0));
      if (held.store === false) {
        res.destroy();
        return;
      }
    }

    // A request that stores an object (a PUT without sub-resource and copy
    // source, or the completion of a multipart upload).
    const storesObject = bucket && key && !req.headers['x-amz-copy-source'] &&
      ((method === 'PUT' && !query.toString()) || (method === 'POST' && query.has('uploadId')));
    // Another client's object arrives right before such a request is
    // handled: the moment between a client's look at the name and its
    // upload.
    const meanwhile = state.knobs.s3PutFindsObject;
    if (storesObject && meanwhile && (!meanwhile.keyPattern || new RegExp(meanwhile.keyPattern).test(key)) &&
        (await this.bucketExists(bucket)) && consume(meanwhile)) {
      await this.putObject(bucket, key, Buffer.from(String(meanwhile.body ?? ''), 'utf8'));
    }
    // s3rver ignores If-None-Match on a write: like S3, "*" stores nothing
    // where an object is already.
    if (storesObject && (req.headers['if-none-match'] || '').trim() === '*' &&
        (await this.store.existsObject(bucket, key))) {
      return sendS3Error(res, 412, 'PreconditionFailed', 'At least one of the pre-conditions you specified did not hold', {
        Condition: 'If-None-Match',
      });
    }
    // Nor If-Match: like S3, a write tied to a version stores nothing over
    // another one (412) nor where no object is (404).
    if (storesObject && req.headers['if-match']) {
      const meta = await this.store.getMetadata(bucket, key).catch(() => null);
      if (!meta) return sendS3Error(res, 404, 'NoSuchKey', 'The specified key does not exist.', { Key: key });
      if (!etagMatches(req.headers['if-match'], meta.etag)) {
        return sendS3Error(res, 412, 'PreconditionFailed', 'At least one of the pre-conditions you specified did not hold', {
          Condition: 'If-Match',
        });
      }
    }
    // Another client's object arrives right before a matching DELETE is
    // handled: the moment between a client's look at an object and its
    // removal.
    const beforeDelete = state.knobs.s3DeleteFindsObject;
    if (method === 'DELETE' && bucket && key && !query.toString() && beforeDelete &&
        (!beforeDelete.keyPattern || new RegExp(beforeDelete.keyPattern).test(key)) &&
        (await this.bucketExists(bucket)) && consume(beforeDelete)) {
      await this.putObject(bucket, key, Buffer.from(String(beforeDelete.body ?? ''), 'utf8'));
    }
    // A DELETE tied to a version (If-Match) removes nothing else: another
    // version stays (412); a missing object is removed already (204).
    if (method === 'DELETE' && bucket && key && !query.toString() && req.headers['if-match']) {
      const meta = await this.store.getMetadata(bucket, key).catch(() => null);
      if (meta && !etagMatches(req.headers['if-match'], meta.etag)) {
        return sendS3Error(res, 412, 'PreconditionFailed', 'At least one of the pre-conditions you specified did not hold', {
          Condition: 'If-Match',
        });
      }
    }

    if (bucket && !key) {
      if (method === 'GET' && query.has('location')) {
        if (!(await this.bucketExists(bucket))) return this.noSuchBucket(res, bucket);
        const constraint = (state.knobs.locations || {})[bucket] || '';
        return sendXml(
          res,
          200,
          constraint
            ? `<LocationConstraint xmlns="${S3_NS}">${xmlEscape(constraint)}</LocationConstraint>`
            : `<LocationConstraint xmlns="${S3_NS}"/>`,
        );
      }
      if (query.has('compliance')) {
        if (!(await this.bucketExists(bucket))) return this.noSuchBucket(res, bucket);
        if (method === 'PUT') {
          state.compliance.set(bucket, body.toString('utf8'));
          return send(res, 200, null, '');
        }
        if (method === 'GET') {
          const stored = state.compliance.get(bucket);
          if (stored === undefined) return sendS3Error(res, 404, 'NoSuchComplianceConfiguration', 'The bucket has no compliance configuration');
          return send(res, 200, 'application/xml', stored);
        }
      }
      if (query.has('acl') && (method === 'PUT' || method === 'GET')) {
        if (!(await this.bucketExists(bucket))) return this.noSuchBucket(res, bucket);
        return this.acl(req, res, method, bucket, body);
      }
      if (method === 'GET' && [...query.keys()].every(name => LISTING_PARAMS.has(name))) {
        if (!(await this.bucketExists(bucket))) return this.noSuchBucket(res, bucket);
        return this.listBucket(res, bucket, query);
      }
      if (method === 'PUT' && [...query.keys()].length === 0) {
        const match = /<LocationConstraint>([^<]*)<\/LocationConstraint>/.exec(body.toString('utf8'));
        if (match && !(await this.bucketExists(bucket))) {
          res.on('finish', () => {
            if (res.statusCode === 200) state.knobs.locations[bucket] = match[1];
          });
        }
      }
    }

    if (bucket && key && !keyAccepted(key)) return this.keyTooLong(res, method, key);
    const copyFrom = req.headers['x-amz-copy-source'] ? copySourceKey(req.headers['x-amz-copy-source']) : null;
    if (copyFrom !== null && !keyAccepted(copyFrom)) {
      return sendS3Error(res, 404, 'NoSuchKey', 'The specified key does not exist.', { Key: copyFrom });
    }

    // s3rver ignores the copy conditions: like S3, a copy tied to another
    // version of its source is refused and copies nothing.
    if (copyFrom !== null && method === 'PUT' && req.headers['x-amz-copy-source-if-match']) {
      const source = copySourceOf(req.headers['x-amz-copy-source']);
      const meta = await this.store.getMetadata(source.bucket, source.key).catch(() => null);
      if (meta && !etagMatches(req.headers['x-amz-copy-source-if-match'], meta.etag)) {
        return sendS3Error(res, 412, 'PreconditionFailed', 'At least one of the pre-conditions you specified did not hold', {
          Condition: 'x-amz-copy-source-If-Match',
        });
      }
    }

    if (bucket && key) {
      if (query.has('acl') && (method === 'PUT' || method === 'GET')) {
        if (!(await this.bucketExists(bucket))) return this.noSuchBucket(res, bucket);
        if (!(await this.store.existsObject(bucket, key))) {
          return sendS3Error(res, 404, 'NoSuchKey', 'The specified key does not exist.', { Key: key });
        }
        return this.acl(req, res, method, `${bucket}/${key}`, body);
      }
      if (method === 'DELETE' && query.has('uploadId')) {
        return this.abortUpload(res, bucket, query.get('uploadId'));
      }
      // s3rver answers Range but not If-Match: like S3, a read tied to
      // another version of the object is refused.
      if ((method === 'GET' || method === 'HEAD') && req.headers['if-match'] && !query.toString()) {
        const meta = await this.store.getMetadata(bucket, key).catch(() => null);
        if (meta && !etagMatches(req.headers['if-match'], meta.etag)) {
          return sendS3Error(res, 412, 'PreconditionFailed', 'At least one of the pre-conditions you specified did not hold', {
            Condition: 'If-Match',
          });
        }
        // The look above and s3rver's read are two steps: an object
        // replaced between them would be answered with the new version's
        // bytes. The reply's own ETag names what is read; one that is not
        // the asked version is cut before a byte of it goes, as a reply
        // S3 never sends (the client asks again and is refused above).
        const wanted = req.headers['if-match'];
        const writeHead = res.writeHead;
        res.writeHead = function checkedWriteHead(status, ...rest) {
          const etag = res.getHeader('etag');
          if (status >= 200 && status < 300 && etag && !etagMatches(wanted, String(etag))) {
            res.socket.destroy();
            return res;
          }
          return writeHead.call(res, status, ...rest);
        };
      }
      if ((method === 'GET' || method === 'HEAD') && etagStyleOf(key) && query.has('partNumber') &&
          [...query.keys()].length === 1) {
        return this.answerPart(req, res, method, bucket, key, query);
      }
      if (!query.toString()) {
        // s3rver keeps no encryption headers: the style's go on the reply.
        if (method === 'GET' || method === 'HEAD') {
          for (const [name, value] of Object.entries(styleHeaders(key) || {})) res.setHeader(name, value);
        }
        if (method === 'GET') this.armStrayReply(req, res, key);
        if (method === 'GET' && (await this.answerAltered(req, res, bucket, key))) return;
        this.armDrop(req, res, key);
        this.armThrottle(req, res, key);
      }
    }

    // s3rver reads the copy source with decodeURI, which keeps the escapes
    // of ; , / ? : @ & = + $ # in place: hand it a form that decodes fully.
    const copySource = req.headers['x-amz-copy-source'];
    if (copySource) {
      try {
        req.headers['x-amz-copy-source'] = encodeURI(decodeURIComponent(copySource));
      } catch (e) {
        return sendS3Error(res, 400, 'InvalidArgument', 'Copy Source must mention the source bucket and key');
      }
    }

    return this.koa(replayRequest(req, body), res);
  }

  acl(req, res, method, target, body) {
    if (method === 'PUT') {
      let canned = req.headers['x-amz-acl'];
      if (!canned) {
        // A policy document: public when it grants AllUsers READ.
        const text = body.toString('utf8');
        canned = /AllUsers<\/URI>\s*<\/Grantee>\s*<Permission>READ</.test(text) ? 'public-read' : 'private';
      }
      state.acls.set(target, canned);
      return send(res, 200, null, '');
    }
    return sendXml(res, 200, this.aclXml(state.acls.get(target) || 'private'));
  }

  abortUpload(res, bucket, uploadId) {
    const dir = path.join(this.bucketPath(bucket), UPLOADS_DIR, path.basename(uploadId));
    if (!uploadId || !fs.existsSync(dir)) {
      return sendS3Error(res, 404, 'NoSuchUpload', 'The specified upload does not exist.', { UploadId: uploadId });
    }
    fs.rmSync(dir, { recursive: true, force: true });
    send(res, 204, null, '');
  }

  // A key the store cannot hold: it is never there to read or remove, and
  // writing it is refused as a real service refuses an over-long key.
  keyTooLong(res, method, key) {
    if (method === 'DELETE') return send(res, 204, null, '');
    if (method === 'GET' || method === 'HEAD') {
      return sendS3Error(res, 404, 'NoSuchKey', 'The specified key does not exist.', { Key: key });
    }
    return sendS3Error(res, 400, 'KeyTooLongError', 'Your key is too long', { Key: key });
  }

  noSuchBucket(res, bucket) {
    sendS3Error(res, 404, 'NoSuchBucket', 'The specified bucket does not exist', { BucketName: bucket });
  }
}

module.exports = { S3Front };
