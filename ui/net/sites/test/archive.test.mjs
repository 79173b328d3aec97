// Reading and checking site archives, against archives built by hand.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
import { filesFromCar, carRoot, fileFromCar } from '../archive.js';
import { raw, node, folder, file, car, carV2, smallSite, sha512, identity, Digest, CID } from '../../fixtures/cars.mjs';

const MiB = 1_048_576;
const TOO_LARGE = 'the site is larger than the app keeps (64 MB)';
const decode = (b) => new TextDecoder().decode(b);
const site = (root, blocks) => ({ bytes: car([root], blocks), address: root.cid.toString() });

test('a whole site unpacks in folder order, inline data before linked parts', async () => {
  const { root, blocks } = smallSite();
  const files = await filesFromCar(car([root], blocks), root.cid.toString());
  assert.deepEqual([...files.keys()], ['css/site.css', 'index.html', 'notes.txt']);
  assert.equal(decode(files.get('notes.txt')), 'head:AAAABBBB');
  assert.equal(decode(files.get('css/site.css')), 'body{}');
});

test('CARv2, CIDv0 addresses, repeated blocks and a second root are all read', async () => {
  const { root, blocks } = smallSite();
  const v1 = car([root], blocks);
  const v0 = root.cid.toV0().toString();
  assert.ok(v0.startsWith('Qm'));
  assert.equal((await filesFromCar(carV2(v1), v0)).size, 3);

  // A block written twice: the later copy replaces the earlier, both having passed the check.
  assert.equal((await filesFromCar(car([root], [...blocks, blocks[0]]), root.cid.toString())).size, 3);

  const other = raw('another site');
  const both = car([other, root], [...blocks, other]);
  assert.equal((await filesFromCar(both, root.cid.toString())).size, 3);
  await assert.rejects(carRoot(both), { message: "That .car doesn't have exactly one root, so it isn't one site." });
  await assert.rejects(carRoot(car([], blocks)), { message: "That .car doesn't have exactly one root, so it isn't one site." });
  assert.equal(await carRoot(v1), root.cid.toString());
  assert.equal(await carRoot(carV2(v1)), root.cid.toString());
  // Only the header is read: the blocks are checked later, by the full unpacking.
  assert.equal(await carRoot(v1.subarray(0, v1.length - 3)), root.cid.toString());
  assert.equal(await carRoot(car([root.cid.toV0()], blocks)), root.cid.toString());
});

test('a CIDv0 link finds the block listed under CIDv1', async () => {
  const index = raw('<p>v0</p>');
  const page = file([index]); // a dag-pb file, so it can be linked as CIDv0
  const root = node('directory', [['index.html', page.cid.toV0()]]);
  const files = await filesFromCar(car([root], [index, page, root]), root.cid.toString());
  assert.equal(decode(files.get('index.html')), '<p>v0</p>');
});

// Each case: what to change in an honest site, and the exact message it fails with.
function refusals() {
  const index = raw('<h1>x</h1>');
  const ok = folder({ 'index.html': index });
  const one = (entries, more = []) => {
    const root = folder(entries);
    return site(root, [...more, root]);
  };
  const sharded = node('hamt-sharded-directory', [['00index.html', index]]);
  const link = node('symlink', [], 'index.html');
  const bad = (name) => {
    const root = node('directory', [[name, index]]);
    return site(root, [index, root]);
  };
  const tampered = () => {
    const root = folder({ 'index.html': index });
    const forged = { cid: index.cid, bytes: new TextEncoder().encode('<h1>y</h1>') };
    return site(root, [forged, root]);
  };
  const truncated = () => {
    const { bytes, address } = site(ok, [index, ok]);
    return { bytes: bytes.subarray(0, bytes.length - 3), address };
  };
  const unusedHash = (hasher) => {
    const extra = raw('not needed by the site', hasher);
    return site(ok, [index, ok, extra]);
  };
  const inlined = () => {
    // An identity CID carries its bytes in the address itself; nothing is hashed to check it.
    const cid = CID.create(1, 0x55, Digest.create(identity.code, new TextEncoder().encode('<h1>z</h1>')));
    const root = node('directory', [['index.html', cid]]);
    return site(root, [{ cid, bytes: new TextEncoder().encode('<h1>z</h1>') }, root]);
  };
  return [
    ['wrong root', { bytes: car([raw('x')], [index, ok]), address: ok.cid.toString() }, 'the gateway sent a different site'],
    ['a block whose hash does not match', tampered(), "a block doesn't match its address"],
    ['a truncated block', truncated(), 'Unexpected end of data'],
    ['an identity hash', inlined(), "a block uses a hash the app doesn't check"],
    ['a SHA-512 block the site does not need', unusedHash(sha512), "a block uses a hash the app doesn't check"],
    ['a missing block', site(ok, [ok]), 'the site is incomplete'],
    ['a missing part of a file', (() => {
      const page = file([index]);
      return one({ 'index.html': page }, [page]);
    })(), 'the site is incomplete'],
    ['a HAMT root folder', site(sharded, [index, sharded]), 'unsupported folder (hamt-sharded-directory)'],
    ['a HAMT folder below the root', one({ 'index.html': index, sub: sharded }, [index, sharded]), 'expected a file'],
    ['a symbolic link', one({ 'index.html': index, 'x.html': link }, [index, link]), 'expected a file'],
    ['a name ".."', bad('..'), 'a bad file name'],
    ['a name "."', bad('.'), 'a bad file name'],
    ['a name with a slash', bad('a/index.html'), 'a bad file name'],
    ['a name with a backslash', bad('a\\b'), 'a bad file name'],
    ['a link without a name', bad(null), 'a bad file name'],
    ['index.html only in a sub-folder', one({ sub: ok }, [index, ok]), 'the site has no index.html'],
    ['not an archive', { bytes: new TextEncoder().encode('<html>404</html>'), address: ok.cid.toString() }, null],
  ];
}

test('broken and hostile archives are refused with their exact messages', async (t) => {
  for (const [what, { bytes, address }, message] of refusals()) {
    await t.test(what, async () => {
      await assert.rejects(filesFromCar(bytes, address), (e) => {
        if (message !== null) assert.equal(e.message, message);
        else assert.ok(e.message.length > 0);
        return true;
      });
    });
  }
});

// index.html plus `count` - 1 more files, all the same tiny block.
function manyFiles(count) {
  const leaf = raw('x');
  const links = [['index.html', leaf]];
  for (let i = 1; i < count; i += 1) links.push([`f${String(i).padStart(5, '0')}`, leaf]);
  const root = node('directory', links.sort(([a], [b]) => (a < b ? -1 : 1)));
  return site(root, [leaf, root]);
}

// index.html of one byte beside a file of `size` - 1 bytes, made of one shared 1 MiB chunk.
function totalBytes(size) {
  const index = raw('<');
  const chunk = raw(new Uint8Array(MiB).fill(7));
  const rest = size - 1;
  const tail = raw(new Uint8Array(rest % MiB).fill(9));
  const big = file([...Array(Math.floor(rest / MiB)).fill(chunk), tail]);
  const root = folder({ 'big.bin': big, 'index.html': index });
  return site(root, [index, chunk, tail, big, root]);
}

test('limits: 64 MiB and 5,000 files are kept, one byte or one file more is not', async () => {
  const full = totalBytes(64 * MiB);
  const files = await filesFromCar(full.bytes, full.address);
  assert.equal(files.get('big.bin').length + files.get('index.html').length, 64 * MiB);
  assert.equal(files.get('big.bin')[64 * MiB - 2], 9);
  const over = totalBytes(64 * MiB + 1);
  await assert.rejects(filesFromCar(over.bytes, over.address), { message: TOO_LARGE });

  const most = manyFiles(5000);
  assert.equal((await filesFromCar(most.bytes, most.address)).size, 5000);
  const more = manyFiles(5001);
  await assert.rejects(filesFromCar(more.bytes, more.address), { message: TOO_LARGE });
});

// Folders that link the next folder twice, `levels` deep: 2^levels paths from a few kB.
function nestedShared(levels, bottom) {
  const blocks = [...bottom.blocks, bottom.top];
  let below = bottom.top;
  for (let i = 0; i < levels; i += 1) {
    below = folder({ a: below, b: below });
    blocks.push(below);
  }
  const index = raw('<h1>i</h1>');
  const root = folder({ 'index.html': index, nest: below });
  return site(root, [index, ...blocks, root]);
}

test('archives that unfold into endless work are refused', async (t) => {
  const leaf = raw('x');
  const empty = folder({});
  const zero = raw(new Uint8Array(0));
  const wide = (part, n) => file(Array(n).fill(part));
  const inner = wide(zero, 2000);
  const outer = wide(inner, 2000);
  const chunk = raw(new Uint8Array(64 * 1024).fill(1));
  const huge = wide(chunk, 1_100);
  const cases = [
    ['shared folders with a file at the bottom', nestedShared(60, { top: folder({ 'f.txt': leaf }), blocks: [leaf] })],
    ['shared folders with nothing at the bottom', nestedShared(60, { top: empty, blocks: [] })],
    ['one empty block linked four million times', site(folder({ 'index.html': outer }), [zero, inner, outer, folder({ 'index.html': outer })])],
    ['one 64 KiB block linked 1,100 times', site(folder({ 'index.html': huge }), [chunk, huge, folder({ 'index.html': huge })])],
  ];
  for (const [what, { bytes, address }] of cases) {
    await t.test(what, async () => {
      assert.ok(bytes.length < 200_000, `${bytes.length} bytes`);
      await assert.rejects(filesFromCar(bytes, address), { message: TOO_LARGE });
    });
  }
  await t.test('fileFromCar measures before it copies', async () => {
    const root = folder({ 'index.html': huge });
    await assert.rejects(fileFromCar(car([root], [chunk, huge, root]), root.cid, 'index.html'), {
      message: 'the file is larger than the app keeps (64 MB)',
    });
    const amplified = folder({ 'index.html': outer });
    await assert.rejects(fileFromCar(car([amplified], [zero, inner, outer, amplified]), amplified.cid.toString(), 'index.html'), {
      message: 'the file is larger than the app keeps (64 MB)',
    });
  });
});

test('fileFromCar reads one path out of a partial archive', async () => {
  const { root, blocks } = smallSite();
  const [, , , , style, css] = blocks;
  // Only the blocks of css/site.css and of the folders above it, and no roots at all.
  const partial = car([], [root, css, style]);
  assert.equal(decode(await fileFromCar(partial, root.cid.toString(), 'css/site.css')), 'body{}');
  assert.equal(decode(await fileFromCar(partial, root.cid, '/css//site.css')), 'body{}');

  const cases = [
    ['', 'expected a file'],
    ['index.html', 'incomplete'],
    ['css/missing.css', 'no such file'],
    ['css/site.css/x', 'not a folder'],
  ];
  for (const [path, message] of cases) {
    await assert.rejects(fileFromCar(partial, root.cid.toString(), path), { message }, path);
  }
  const forged = car([], [root, css, { cid: style.cid, bytes: new TextEncoder().encode('body{x}') }]);
  await assert.rejects(fileFromCar(forged, root.cid.toString(), 'css/site.css'), { message: "a block doesn't match its address" });
});

// Digests that finish out of order: those asked for together finish together, the last
// asked first. Counts how many were in flight at once.
function reversedDigests() {
  const seen = { most: 0 };
  let held = [];
  const release = () => {
    const now = held.reverse();
    held = [];
    for (const [data, ok] of now) ok(new Uint8Array(createHash('sha256').update(data).digest()));
  };
  const digest = (data) =>
    new Promise((ok) => {
      if (held.length === 0) setImmediate(release);
      held.push([data, ok]);
      seen.most = Math.max(seen.most, held.length);
    });
  return { digest, seen };
}

test('with digests running at once, the first bad block in archive order still wins', async () => {
  const index = raw('<h1>x</h1>');
  const parts = Array.from({ length: 40 }, (_, i) => raw(new Uint8Array(5000).fill(i)));
  const big = file(parts);
  const forge = (b) => ({ cid: b.cid, bytes: b.bytes.slice().fill(255) });
  const odd = raw('not needed by the site', sha512);
  const missing = raw('<p>gone</p>');
  const root = folder({ 'big.bin': big, 'gone.html': missing, 'index.html': index });
  const whole = [index, ...parts, big, root];
  const cases = [
    ['an honest site', whole, null],
    ['a bad block late, beside a missing one', [index, ...parts.slice(0, 39), forge(parts[39]), big, root], "a block doesn't match its address"],
    ['a bad block before a block of another hash', [index, forge(parts[3]), ...parts.slice(4), odd, big, root], "a block doesn't match its address"],
    ['a block of another hash before a bad block', [index, ...parts.slice(0, 20), odd, ...parts.slice(20, 30), forge(parts[30]), big, root], "a block uses a hash the app doesn't check"],
    ['only the missing block', [index, ...parts, big, root], 'the site is incomplete'],
  ];
  const honest = await filesFromCar(car([root], [...whole, missing]), root.cid.toString());
  for (const [what, blocks, message] of cases) {
    const withMissing = message === null ? [...blocks, missing] : blocks;
    const bytes = car([root], withMissing);
    const { digest, seen } = reversedDigests();
    const got = filesFromCar(bytes, root.cid.toString(), { digest });
    if (message === null) assert.deepEqual(await got, honest, what);
    else await assert.rejects(got, { message }, what);
    assert.ok(seen.most > 1, `${what}: digests ran at once (${seen.most})`);
  }
});
