// The built vellora_dnd.node loaded by node, the way the desktop application
// loads it. On Linux its DoDragDrop is the platform's scripted player, which
// writes what a drag offered and answered to the record file; everything else
// (argument conversion, the blocks, the data object, the drop source, the
// image decoding) is the addon's own.
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import { createRequire } from 'node:module';
import os from 'node:os';
import path from 'node:path';
import { after, describe, test } from 'node:test';
import zlib from 'node:zlib';

const addonPath = process.env.VELLORA_DND_ADDON;
assert.ok(addonPath, 'VELLORA_DND_ADDON names the built module');
const require = createRequire(import.meta.url);
const addon = require(addonPath);

const S_OK = '0x00000000';
const DV_E_FORMATETC = '0x80040064';
const DRAGDROP_S_DROP = '0x00040100';
const DRAGDROP_S_CANCEL = '0x00040101';
const CF_HDROP = 15;
const CUSTOM = 'Chromium Web Custom MIME Data Format';
const SHELL_IDLIST = 'Shell IDList Array';

const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'vl-dnd-'));
after(() => fs.rmSync(tmp, { recursive: true, force: true }));
let recordCount = 0;

// --- a PNG writer (RGBA, 8 bits), so the tests make their own pictures ---
const crcTable = Array.from({ length: 256 }, (_, n) => {
  let c = n;
  for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
  return c >>> 0;
});
function crc32(buf) {
  let c = 0xffffffff;
  for (const b of buf) c = crcTable[(c ^ b) & 0xff] ^ (c >>> 8);
  return (c ^ 0xffffffff) >>> 0;
}
function chunk(type, data) {
  const len = Buffer.alloc(4);
  len.writeUInt32BE(data.length);
  const body = Buffer.concat([Buffer.from(type, 'ascii'), data]);
  const crc = Buffer.alloc(4);
  crc.writeUInt32BE(crc32(body));
  return Buffer.concat([len, body, crc]);
}
function png(width, height, rgbaAt) {
  const ihdr = Buffer.alloc(13);
  ihdr.writeUInt32BE(width, 0);
  ihdr.writeUInt32BE(height, 4);
  ihdr[8] = 8;
  ihdr[9] = 6;
  const raw = Buffer.alloc(height * (1 + width * 4));
  for (let y = 0; y < height; y++)
    for (let x = 0; x < width; x++) Buffer.from(rgbaAt(x, y)).copy(raw, y * (1 + width * 4) + 1 + x * 4);
  const file = Buffer.concat([
    Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
    chunk('IHDR', ihdr),
    chunk('IDAT', zlib.deflateSync(raw)),
    chunk('IEND', Buffer.alloc(0)),
  ]);
  const p = path.join(tmp, `picture-${width}x${height}.png`);
  fs.writeFileSync(p, file);  // a real file, read back as the application would
  return fs.readFileSync(p);
}

// --- driving drags ---
function freshRecord() {
  return path.join(tmp, `record-${++recordCount}.jsonl`);
}
function readRecord(file) {
  if (!fs.existsSync(file)) return [];
  return fs.readFileSync(file, 'utf8').split('\n').filter(Boolean).map((l) => JSON.parse(l));
}
function drags(lines) {
  return lines.filter((l) => l.op === 'begin').length;
}
// Runs startDrag in this process with the script; gives the record's lines.
function dragHere(args, script) {
  const record = freshRecord();
  process.env.VELLORA_DRAG_RECORD = record;
  if (script === undefined) delete process.env.VELLORA_DRAG_SCRIPT;
  else process.env.VELLORA_DRAG_SCRIPT = script;
  let result;
  let thrown;
  try {
    result = addon.startDrag(...args);
  } catch (e) {
    thrown = e;
  } finally {
    delete process.env.VELLORA_DRAG_RECORD;
    delete process.env.VELLORA_DRAG_SCRIPT;
  }
  return { result, thrown, lines: readRecord(record) };
}
// Runs startDrag in a child node, to see what it prints. `entries` is JSON.
function dragInChild({ image, entries, script }) {
  const record = freshRecord();
  const imageFile = `${record}.image`;
  fs.writeFileSync(imageFile, image);
  const child = spawnSync(
    process.execPath,
    [
      '-e',
      `const m = require(process.env.VELLORA_DND_ADDON);
       const image = require('node:fs').readFileSync(process.argv[1]);
       const r = m.startDrag(Buffer.alloc(1), image, JSON.parse(process.argv[2]));
       process.stdout.write(r === undefined ? 'undefined' : typeof r);`,
      imageFile,
      JSON.stringify(entries),
    ],
    {
      env: { ...process.env, VELLORA_DRAG_RECORD: record, ...(script ? { VELLORA_DRAG_SCRIPT: script } : {}) },
      encoding: 'utf8',
    },
  );
  assert.equal(child.status, 0, child.error?.message ?? child.stderr);
  return { stdout: child.stdout, stderr: child.stderr, lines: readRecord(record) };
}

const picture = png(3, 2, (x, y) => [255, 10 * x, 20 * y, 128]);
const buf = () => Buffer.alloc(0);
const gets = (lines, name) => lines.filter((l) => l.op === 'get_data' && l.name === name);
const offered = (lines) => lines.find((l) => l.op === 'enum').formats.map((f) => f.name);
const bytesOf = (line) => Buffer.from(line.bytes, 'hex');
function utf16(s) {
  return Buffer.from(s, 'utf16le');
}

describe('module', () => {
  test('node loads it and finds startDrag', () => {
    assert.equal(typeof addon.startDrag, 'function');
    assert.deepEqual(Object.keys(addon), ['startDrag']);
  });

  test('napi_register_module_v1 is the only symbol of its own it exports', () => {
    const nm = spawnSync('nm', ['-D', '--defined-only', addonPath], { encoding: 'utf8' });
    assert.equal(nm.status, 0, nm.stderr);
    const names = nm.stdout.split('\n').filter(Boolean).map((l) => l.trim().split(/\s+/).pop());
    assert.deepEqual(names, ['napi_register_module_v1']);
  });

  test('returns undefined after a drop and after a cancel', () => {
    const drop = dragHere([buf(), picture, [{ id: '1' }]], 'enter 1; keys 0');
    assert.equal(drop.thrown, undefined);
    assert.equal(drop.result, undefined);
    assert.equal(drop.lines.at(-1).hr, DRAGDROP_S_DROP);
    const cancel = dragHere([buf(), picture, [{ id: '1' }]], 'enter 1; escape');
    assert.equal(cancel.result, undefined);
    assert.equal(cancel.lines.at(-1).hr, DRAGDROP_S_CANCEL);
  });
});

describe('arguments', () => {
  const b = Buffer.alloc(4);
  const cases = [
    ['two arguments only', [b, b], 'InvalidArg', 'Given napi value is not an array'],
    ['no arguments', [], 'InvalidArg', 'Failed to create reference from Buffer'],
    ['a number as the source', [1, b, []], 'InvalidArg', 'Failed to create reference from Buffer'],
    ['a string as the image', [b, 'picture', []], 'InvalidArg', 'Failed to create reference from Buffer'],
    ['an object as the image', [b, {}, []], 'InvalidArg', 'Failed to get Buffer pointer and length'],
    ['an ArrayBuffer as the image', [b, new ArrayBuffer(4), []], 'InvalidArg', 'Failed to get Buffer pointer and length'],
    ['entries not an array', [b, b, { length: 1 }], 'InvalidArg', 'Given napi value is not an array'],
    ['an element that is a number', [b, b, [42]], 'InvalidArg', 'Missing field `id`'],
    ['an element that is a string', [b, b, ['12']], 'InvalidArg', 'Missing field `id`'],
    ['an element that is null', [b, b, [null]], 'ObjectExpected', 'Failed to get property with field `id`'],
    ['an element that is undefined', [b, b, [undefined]], 'ObjectExpected', 'Failed to get property with field `id`'],
    ['no id', [b, b, [{ path: '/a' }]], 'InvalidArg', 'Missing field `id`'],
    ['an undefined id', [b, b, [{ id: undefined }]], 'InvalidArg', 'Missing field `id`'],
    ['a bad element after good ones', [b, b, [{ id: '1' }, { id: '2' }, 7]], 'InvalidArg', 'Missing field `id`'],
    ['an id holding NUL', [b, b, [{ id: '1\u00002' }]], 'InvalidArg', 'Field `id` of the element with index `0` holds a NUL character'],
    ['a path holding NUL', [b, b, [{ id: '1' }, { id: '2', path: '/a\u0000/b' }]], 'InvalidArg', 'Field `path` of the element with index `1` holds a NUL character'],
  ];
  for (const [name, args, code, message] of cases) {
    test(`${name}: throws ${code} "${message}" and no drag runs`, () => {
      const { thrown, lines } = dragHere(args);
      assert.ok(thrown instanceof Error, 'an Error is thrown');
      assert.equal(thrown.code, code);
      assert.equal(thrown.message, message);
      assert.equal(drags(lines), 0);
    });
  }

  const conversions = [
    ['a null path', { id: '1', path: null }, ['Null']],
    ['a null id', { id: null }, ['Null']],
    ['a number id', { id: 12 }, ['Number', '12']],
    ['a boolean path', { id: '1', path: false }, ['Boolean', 'false']],
    ['an object id', { id: { toString: () => 'twelve' } }, ['Object', 'twelve']],
    ['an object whose text throws', { id: { toString() { throw new Error('no text'); } } }, ['Object']],
  ];
  for (const [name, entry, words] of conversions) {
    test(`${name}: the string-conversion error names the value and String`, () => {
      const { thrown, lines } = dragHere([b, b, [entry]]);
      assert.equal(thrown?.code, 'StringExpected');
      for (const w of [...words, 'String']) assert.ok(thrown.message.includes(w), `${thrown.message} names ${w}`);
      assert.equal(drags(lines), 0);
    });
  }

  test('an id getter that throws propagates its own exception', () => {
    const mine = new RangeError('from the getter');
    const { thrown, lines } = dragHere([b, b, [{ id: '1' }, { get id() { throw mine; } }]]);
    assert.equal(thrown, mine);
    assert.equal(drags(lines), 0);
  });

  test('a path of undefined, or none, means no path', () => {
    const { thrown, lines } = dragHere([b, picture, [{ id: '1', path: undefined }, { id: '2' }]]);
    assert.equal(thrown, undefined);
    assert.deepEqual(offered(lines), [CUSTOM]);
  });

  test('the picture is read before the entries: a getter that changes or gives away its memory changes nothing', () => {
    // The id getter, read after the picture, writes another picture over it,
    // or transfers its ArrayBuffer away (its memory is then freed).
    const big = png(640, 480, () => [9, 9, 9, 255]);
    const other = png(7, 3, () => [1, 1, 1, 255]);
    for (const giveAway of [false, true]) {
      let ab = new ArrayBuffer(big.length);
      const image = Buffer.from(ab);
      big.copy(image);
      const entries = [{
        get id() {
          if (giveAway) {
            structuredClone(ab, { transfer: [ab] });
            ab = null;
          } else {
            other.copy(image);
          }
          return 'e';
        },
      }];
      const { thrown, lines } = dragHere([b, image, entries]);
      assert.equal(thrown, undefined);
      const shown = lines.find((l) => l.op === 'image');
      assert.deepEqual([shown?.width, shown?.height], [640, 480], giveAway ? 'given away' : 'overwritten');
    }
  });

  test('an array claiming 2^32 - 1 entries fails at its first missing one', () => {
    const sparse = [];
    sparse.length = 2 ** 32 - 1;
    const { thrown, lines } = dragHere([b, picture, sparse]);
    assert.equal(thrown?.code, 'ObjectExpected');
    assert.equal(thrown?.message, 'Failed to get property with field `id`');
    assert.equal(drags(lines), 0);
  });

  test('10,000 entries make one drag with every id', () => {
    const entries = Array.from({ length: 10000 }, (_, i) => ({ id: String(i), path: `/library/images/${i}.png` }));
    const { thrown, lines } = dragHere([b, picture, entries]);
    assert.equal(thrown, undefined);
    assert.equal(drags(lines), 1);
    const block = bytesOf(gets(lines, CUSTOM)[0]);
    const units = block.readUInt32LE(28);
    assert.equal(block.subarray(32).toString('utf16le'), entries.map((e) => e.id).join(','));
    assert.equal(units, block.length / 2 - 16);
    const files = bytesOf(gets(lines, 'CF_HDROP')[0]);
    assert.equal(files.subarray(20).toString('utf16le').split('\0').filter(Boolean).length, 10000);
  });
});

describe('blocks', () => {
  test('ids 12 and 34 give the 42-byte custom block', () => {
    const { lines } = dragHere([buf(), picture, [{ id: '12' }, { id: '34' }]]);
    const block = bytesOf(gets(lines, CUSTOM)[0]);
    const expected = Buffer.concat([
      Buffer.from([38, 0, 0, 0, 1, 0, 0, 0, 8, 0, 0, 0]),
      utf16('vl/entry'),
      Buffer.from([5, 0, 0, 0]),
      utf16('12,34'),
    ]);
    assert.equal(block.length, 42);
    assert.deepEqual(block, expected);
  });

  test('no entries: a 32-byte custom block and nothing else', () => {
    const { lines } = dragHere([buf(), picture, []]);
    assert.deepEqual(offered(lines), [CUSTOM]);
    const block = bytesOf(gets(lines, CUSTOM)[0]);
    assert.equal(block.length, 32);
    assert.equal(block.readUInt32LE(0), 28);
    assert.equal(block.readUInt32LE(28), 0);
  });

  test('the text length of non-ASCII ids counts UTF-16 units', () => {
    const ids = ['图片', 'é', '😀'];
    const { lines } = dragHere([buf(), picture, ids.map((id) => ({ id }))]);
    const block = bytesOf(gets(lines, CUSTOM)[0]);
    const text = ids.join(',');
    assert.equal(block.readUInt32LE(28), text.length);  // 7 units; its UTF-8 is 14 bytes
    assert.equal(block.readUInt32LE(0), 28 + 2 * text.length);
    assert.equal(block.subarray(32).toString('utf16le'), text);
  });

  test('ids with commas are joined as they are; entries without paths offer the custom format only', () => {
    const { lines } = dragHere([buf(), picture, [{ id: 'a,b' }, { id: 'c' }]]);
    assert.deepEqual(offered(lines), [CUSTOM]);
    assert.equal(bytesOf(gets(lines, CUSTOM)[0]).subarray(32).toString('utf16le'), 'a,b,c');
  });

  test('the file list: header, UTF-16 with surrogate pairs, zeros and size', () => {
    const paths = ['/lib/a 😀.png', '/lib/b.jpg', ''];
    const entries = [{ id: '1', path: paths[0] }, { id: '2' }, { id: '3', path: paths[1] }, { id: '4', path: paths[2] }];
    const { lines } = dragHere([buf(), picture, entries]);
    assert.deepEqual(offered(lines), ['CF_HDROP', CUSTOM]);  // the empty path has no item list
    const block = bytesOf(gets(lines, 'CF_HDROP')[0]);
    assert.deepEqual([0, 4, 8, 12, 16].map((o) => block.readUInt32LE(o)), [20, 0, 0, 0, 1]);
    const list = paths.slice(0, 2);
    const units = list.reduce((n, p) => n + p.length + 1, 0) + 1 + 1;  // the empty path is one zero
    assert.equal(block.length, 20 + 2 * units);
    assert.deepEqual(block.subarray(20), utf16(paths.join('\0') + '\0\0'));
    const astral = block.indexOf(Buffer.from([0x3d, 0xd8, 0x00, 0xde]));  // U+1F600 as D83D DE00
    assert.ok(astral > 20);
  });

  test('the shell item list: count, offsets, the empty parent and each item back to back', () => {
    const paths = ['/lib/a.png', '/lib/sub/图.png'];
    const { lines } = dragHere([buf(), picture, paths.map((p, i) => ({ id: String(i), path: p }))]);
    assert.deepEqual(offered(lines), ['CF_HDROP', SHELL_IDLIST, CUSTOM]);
    const block = bytesOf(gets(lines, SHELL_IDLIST)[0]);
    const item = (p) => {
      const parts = p.split('/').filter(Boolean).map((name) => {
        const b = Buffer.alloc(2);
        b.writeUInt16LE(2 + 2 * name.length);
        return Buffer.concat([b, utf16(name)]);
      });
      return Buffer.concat([...parts, Buffer.alloc(2)]);
    };
    const items = paths.map(item);
    const n = paths.length;
    assert.equal(block.readUInt32LE(0), n);
    assert.equal(block.readUInt32LE(4), 4 * n + 8);
    assert.equal(block.readUInt32LE(8), 4 * n + 10);
    assert.equal(block.readUInt32LE(12), 4 * n + 10 + items[0].length);
    assert.deepEqual(block.subarray(4 * n + 8), Buffer.concat([Buffer.alloc(2), ...items]));
  });

  test('a path without an item list leaves the shell item list out and keeps the file list', () => {
    for (const [entries, script] of [
      [[{ id: '1', path: '/lib/a.png' }, { id: '2', path: 'relative/b.png' }], undefined],
      [[{ id: '1', path: '/lib/a.png' }, { id: '2', path: '/lib/b.png' }], 'fail item-list /lib/b.png; enter 1; query'],
    ]) {
      const { lines } = dragHere([buf(), picture, entries], script);
      assert.deepEqual(offered(lines), ['CF_HDROP', CUSTOM]);
      assert.equal(bytesOf(gets(lines, 'CF_HDROP')[0]).subarray(20).toString('utf16le'),
        entries.map((e) => e.path).join('\0') + '\0\0');
    }
  });

  test('a block whose memory cannot be had is left out without a word', () => {
    const entries = [{ id: '1', path: '/lib/a.png' }];
    for (const [n, left] of [[1, ['SHELL', 'CUSTOM']], [2, ['CF_HDROP', 'CUSTOM']], [3, ['CF_HDROP', 'SHELL']]]) {
      const r = dragInChild({ image: picture, entries, script: `fail alloc ${n}; enter 1; query` });
      const names = { CF_HDROP: 'CF_HDROP', SHELL: SHELL_IDLIST, CUSTOM };
      assert.deepEqual(offered(r.lines), left.map((k) => names[k]));
      assert.equal(r.stderr, '');
    }
  });
});

describe('the drag', () => {
  const entries = [{ id: '7', path: '/lib/seven.png' }];

  test('over a second window the custom format is refused but still listed', () => {
    const { lines } = dragHere([buf(), picture, entries], 'enter 1; query; enter 2; query; leave; enter 1; query; keys 0');
    const enters = lines.map((l, i) => [l, i]).filter(([l]) => l.op === 'enter').map(([, i]) => i);
    assert.equal(enters.length, 3);
    const phase = (k) => lines.slice(enters[k], enters[k + 1] ?? lines.length);
    const answers = (k) => phase(k).filter((l) => l.name === CUSTOM && l.op !== 'enum').map((l) => `${l.op} ${l.hr}`);
    assert.deepEqual(answers(0), [`query_get_data ${S_OK}`, `get_data ${S_OK}`]);
    assert.deepEqual(answers(1), [`query_get_data ${DV_E_FORMATETC}`, `get_data ${DV_E_FORMATETC}`]);
    assert.deepEqual(answers(2), [`query_get_data ${S_OK}`, `get_data ${S_OK}`]);
    for (const k of [0, 1, 2]) assert.deepEqual(offered(phase(k)), ['CF_HDROP', SHELL_IDLIST, CUSTOM]);
    // the other formats do not care which window it is
    assert.ok(phase(1).filter((l) => l.op === 'get_data' && l.name !== CUSTOM).every((l) => l.hr === S_OK));
  });

  test('Escape cancels and a released left button drops, with nothing printed', () => {
    for (const [script, hr, effect] of [
      ['enter 1; keys 1; escape', DRAGDROP_S_CANCEL, 0],
      ['enter 1; keys 1; feedback; keys 1; keys 0', DRAGDROP_S_DROP, 1],
      ['enter 1; keys 2', DRAGDROP_S_DROP, 1],  // the right button alone does not hold it
    ]) {
      const r = dragInChild({ image: picture, entries, script });
      assert.equal(r.stderr, '');
      assert.equal(r.stdout, 'undefined');
      const end = r.lines.at(-1);
      assert.deepEqual([end.op, end.hr, end.effect], ['end', hr, effect]);
      const answers = r.lines.filter((l) => l.op === 'query_continue_drag').map((l) => l.hr);
      assert.equal(answers.at(-1), hr);
      assert.ok(answers.slice(0, -1).every((h) => h === S_OK));
      for (const f of r.lines.filter((l) => l.op === 'give_feedback')) assert.equal(f.hr, '0x00040102');
    }
  });

  test('two SetData calls for one format leave GetData answering the first', () => {
    const { lines } = dragHere([buf(), picture, entries],
      'enter 1; set 0102 Target Format; set-copy 0304 Target Format; get Target Format; query; keys 0');
    assert.deepEqual(lines.filter((l) => l.op === 'set_data').map((l) => l.hr), [S_OK, S_OK]);
    const got = gets(lines, 'Target Format');
    assert.ok(got.length >= 2);
    for (const g of got) assert.equal(g.bytes, '0102');
    assert.deepEqual(offered(lines), ['CF_HDROP', SHELL_IDLIST, CUSTOM, 'Target Format', 'Target Format']);
  });

  test('each GetData of a block answers the same bytes again', () => {
    const { lines } = dragHere([buf(), picture, entries], 'enter 1; get 15; get 15; get 15');
    const got = gets(lines, 'CF_HDROP');
    assert.equal(got.length, 3);
    assert.ok(got.every((g) => g.hr === S_OK && g.bytes === got[0].bytes));
  });
});

describe('drag image', () => {
  test('a PNG gives an image of its size at offset 10, 10 without a colour key', () => {
    const r = dragInChild({ image: picture, entries: [{ id: '1' }] });
    assert.equal(r.stderr, '');
    const image = r.lines.find((l) => l.op === 'image');
    assert.deepEqual([image.width, image.height, image.offset_x, image.offset_y], [3, 2, 10, 10]);
    assert.equal(image.color_key, '0xFFFFFFFF');
    assert.deepEqual([image.bitmap_width, image.bitmap_height, image.bits_per_pixel, image.bits_bytes], [3, 2, 32, 24]);
    assert.equal(image.first_pixel, '0000ff80');  // blue, green, red, and the alpha kept
    assert.equal(drags(r.lines), 1);
  });

  test('a large picture is used at its full size', () => {
    const big = png(640, 480, (x, y) => [x % 256, y % 256, 0, 255]);
    const r = dragInChild({ image: big, entries: [{ id: '1' }] });
    const image = r.lines.find((l) => l.op === 'image');
    assert.deepEqual([image.width, image.height, image.bits_bytes], [640, 480, 640 * 480 * 4]);
  });

  for (const [name, bytes] of [['a zero-length Buffer', Buffer.alloc(0)], ['bytes no decoder reads', Buffer.from('not a picture')],
    ['a cut PNG', picture.subarray(0, 40)]]) {
    test(`${name}: one line about the image, and the drag still runs`, () => {
      const r = dragInChild({ image: bytes, entries: [{ id: '1' }] });
      const printed = r.stderr.split('\n').filter(Boolean);
      assert.equal(printed.length, 1);
      assert.ok(printed[0].startsWith('Error occurred when attaching drag image: '), printed[0]);
      assert.match(printed[0], /\(0x[0-9A-F]{8}\)$/);
      assert.equal(r.stdout, 'undefined');
      assert.equal(drags(r.lines), 1);
      assert.equal(r.lines.find((l) => l.op === 'image'), undefined);
    });
  }

  test('a drag image manager that fails: the error and its HRESULT, and no drag', () => {
    for (const [script, line] of [
      ['fail image-manager', 'do_drag_drop error: Class not registered (0x80040154)'],
      ['fail image-init', 'do_drag_drop error: Unspecified error (0x80004005)'],
    ]) {
      const r = dragInChild({ image: picture, entries: [{ id: '1' }], script });
      assert.equal(r.stderr, line + '\n');
      assert.equal(r.stdout, 'undefined');
      assert.equal(drags(r.lines), 0);
    }
  });

  test('without a picture there is no image manager, and the drag runs', () => {
    const r = dragInChild({ image: Buffer.alloc(0), entries: [{ id: '1' }], script: 'fail image-manager; enter 1; keys 0' });
    assert.equal(drags(r.lines), 1);
    assert.equal(r.stderr.split('\n').filter(Boolean).length, 1);
  });
});
