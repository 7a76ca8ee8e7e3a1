// The web pages in a real browser: Debian's chromium, headless, drawing WebGL
// in software, driven by puppeteer-core, against the real service filled with
// falls the fall core ran (web_seed). Checks what a visitor sees and what the
// page plays against the simulator's own run of the same code, and leaves
// screenshots in BUILD/web-screens/.
//
//   node tests/web/browser-test.mjs BUILD_DIR
//
// Exits 0 when every check passes, 1 on a failure, 77 (skipped) when
// chromium or puppeteer-core is not installed.
import { spawn, execFileSync } from 'node:child_process';
import { createRequire } from 'node:module';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const root = path.resolve(here, '../..');
const build = path.resolve(process.argv[2] || path.join(root, 'build'));
const bin = path.join(build, 'bin');
const chromium = '/usr/bin/chromium';

let puppeteer;
try {
  puppeteer = createRequire(path.join(root, 'server/web/package.json'))('puppeteer-core');
} catch {
  console.log('SKIP: puppeteer-core is not installed (scripts/setup-web --with-tests)');
  process.exit(77);
}
if (!fs.existsSync(chromium)) {
  console.log('SKIP: chromium is not installed');
  process.exit(77);
}

let failures = 0;
let passes = 0;
function check(ok, what, detail = '') {
  if (ok) {
    passes++;
    console.log(`ok - ${what}`);
  } else {
    failures++;
    console.log(`FAIL - ${what}${detail ? `: ${detail}` : ''}`);
  }
}

const work = fs.mkdtempSync(path.join(os.tmpdir(), 'vk-web-'));
const screens = path.join(build, 'web-screens');
fs.mkdirSync(screens, { recursive: true });
const archive = path.join(bin, 'vortenhalsko.dat');
const database = path.join(work, 'scores.db');

// The seeded entries: names (as bytes, read as Latin-1 like the pages do),
// scores and codes.
const seeded = execFileSync(path.join(bin, 'web_seed'), [database, archive], { encoding: 'utf8' })
  .trim()
  .split('\n')
  .map((line) => {
    const [hex, score, code] = line.split(' ');
    return { name: Buffer.from(hex, 'hex').toString('latin1'), score: Number(score), code };
  });

// How the pages show a stored name: control characters as their pictures.
function shown(name) {
  return [...name]
    .map((c) => {
      const u = c.charCodeAt(0);
      if (u < 0x20) return String.fromCharCode(0x2400 + u);
      if (u === 0x7f) return '\u2421';
      if (u >= 0x80 && u < 0xa0) return '\ufffd';
      return c;
    })
    .join('');
}

function simulate(code) {
  const out = execFileSync(path.join(bin, 'vortenhalsko-sim'), ['--archive', archive, '--fall', code, '--positions'], {
    encoding: 'utf8',
  });
  const result = { positions: [] };
  for (const line of out.split('\n')) {
    const [key, value] = line.split('=');
    if (key === 'score') result.score = Number(value);
    const m = /^position\.(\d+)$/.exec(key || '');
    if (m) result.positions[Number(m[1])] = value.split(' ').map(Number);
  }
  return result;
}

const service = spawn(
  path.join(bin, 'vortenhalsko-scored'),
  ['--port', '0', '--db', database, '--data', archive, '--web', path.join(bin, 'web'), '--role', 'web', '--quiet'],
  { stdio: ['ignore', 'ignore', 'pipe'] },
);
let serviceLog = '';
const port = await new Promise((resolve, reject) => {
  const timer = setTimeout(() => reject(new Error(`the service did not start:\n${serviceLog}`)), 20000);
  service.stderr.on('data', (chunk) => {
    serviceLog += chunk;
    const m = /listening on [^\n]*:(\d+),/.exec(serviceLog);
    if (m) {
      clearTimeout(timer);
      resolve(Number(m[1]));
    }
  });
  service.on('exit', (code) => reject(new Error(`the service ended (${code}):\n${serviceLog}`)));
});
const base = `http://127.0.0.1:${port}`;

const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'vk-chromium-'));
const browser = await puppeteer.launch({
  executablePath: chromium,
  headless: true,
  args: [
    '--headless',
    '--no-sandbox',
    '--enable-unsafe-swiftshader',
    '--use-gl=swiftshader',
    '--disable-background-networking',
    '--disable-component-update',
    '--disable-sync',
    '--no-first-run',
    `--user-data-dir=${profile}`,
  ],
});

try {
  const page = await browser.newPage();
  await page.setViewport({ width: 1200, height: 900 });
  const dialogs = [];
  page.on('dialog', async (dialog) => {
    dialogs.push(dialog.message());
    await dialog.dismiss();
  });
  // Every request the pages make must go to this service.
  const elsewhere = [];
  page.on('request', (request) => {
    if (!request.url().startsWith(base) && !request.url().startsWith('data:')) elsewhere.push(request.url());
  });
  const pageErrors = [];
  page.on('pageerror', (error) => pageErrors.push(error.message));

  // The list: every name as text, the verified entries linked.
  const listAnswer = await page.goto(`${base}/`, { waitUntil: 'load' });
  check(listAnswer.status() === 200, 'the list page answers 200');
  const csp = listAnswer.headers()['content-security-policy'] || '';
  check(/script-src 'self'/.test(csp) && /default-src 'none'/.test(csp), 'the list page sends its policy', csp);
  await page.screenshot({ path: path.join(screens, 'list.png'), fullPage: true });
  const names = await page.$$eval('td.name', (cells) => cells.map((c) => c.textContent));
  for (const entry of seeded) {
    check(names.includes(shown(entry.name)), `the name ${JSON.stringify(entry.name)} shows as text`, JSON.stringify(names));
  }
  check(
    names.includes('<img src=x onerror=alert(1)>'),
    'an unverified hostile name shows as text',
    JSON.stringify(names),
  );
  check((await page.evaluate(() => window.pwned)) === undefined, 'no name ran as script');
  const links = await page.$$eval('a.watch', (as) => as.map((a) => a.getAttribute('href')));
  check(links.length === seeded.length, `each verified entry links its fall (${links.length})`);

  // Follow the first verified entry's link and let the fall play to its end.
  const first = links[0];
  const code = first.replace('/fall/', '');
  await Promise.all([page.waitForNavigation({ waitUntil: 'load' }), page.click(`a.watch[href="${first}"]`)]);
  check(page.url() === `${base}${first}`, 'the link leads to the fall page', page.url());
  await page.waitForFunction(() => window.vkFall, { timeout: 60000 });
  const frames = await page.evaluate(() => window.vkFall.frames);
  await page.waitForFunction(() => window.vkFall.frame === window.vkFall.frames - 1 && !window.vkFall.playing, {
    timeout: 120000,
    polling: 200,
  });
  await page.screenshot({ path: path.join(screens, 'fall.png') });
  const simulated = simulate(code);
  const pageScore = await page.evaluate(() => window.vkFall.score);
  check(pageScore === simulated.score, `the page's score is the simulator's (${pageScore}, ${simulated.score})`);
  const cardScore = await page.$eval('#score', (e) => e.textContent.replace(/,/g, ''));
  check(Number(cardScore) === simulated.score, 'the results card shows that score', cardScore);
  const finalPositions = await page.evaluate(() => window.vkFall.positions());
  check(
    JSON.stringify(finalPositions) === JSON.stringify(simulated.positions),
    'the bodies end where the simulator puts them, exactly',
    `${JSON.stringify(finalPositions[0])} vs ${JSON.stringify(simulated.positions[0])}`,
  );
  const entryText = await page.$eval('.entry', (e) => e.textContent).catch(() => '');
  // The first link is the best verified fall, whichever seed that is with
  // the figure of the day.
  const followed = seeded.find((entry) => entry.code === code);
  check(
    followed && entryText.includes('rank 1,') && entryText.includes(shown(followed.name)),
    'the page names the world entry',
    entryText,
  );

  // The canvas shows the figure where it is.
  const sample = await page.evaluate(() => window.vkFall.sample());
  const differing = sample.withFigure.filter((c, i) => c.some((v, k) => Math.abs(v - sample.without[i][k]) > 8)).length;
  check(differing >= sample.points.length / 2, `the figure's pixels differ from the scene behind (${differing} of ${sample.points.length})`);

  // A click on the timeline lands on the step asked for.
  const box = await page.$eval('#timeline', (e) => {
    const r = e.getBoundingClientRect();
    return { left: r.left, top: r.top, width: r.width, height: r.height };
  });
  const target = Math.round((frames - 1) * 0.37);
  await page.mouse.click(box.left + (target / (frames - 1)) * box.width, box.top + box.height - 3);
  const landed = await page.evaluate(() => window.vkFall.frame);
  check(landed === target, `a timeline click lands on step ${target}`, String(landed));
  const marks = await page.$$eval('.mark', (ms) => ms.map((m) => m.getAttribute('aria-label')));
  check(marks.length > 0 && marks.every((m) => /damage at/.test(m)), 'every impact mark names its part', marks[0]);
  await page.hover('.mark');
  const tip = await page.$eval('#tip', (e) => (e.hidden ? '' : e.textContent));
  check(tip.length > 0 && marks.includes(tip), 'hovering a mark names its part', tip);

  // Sound is off until turned on; then the game's samples come from here.
  const soundAnswers = [];
  page.on('response', (response) => {
    if (response.url().includes('/web/sounds')) soundAnswers.push(response.status());
  });
  check(soundAnswers.length === 0, 'no sound is fetched while it is off');
  await page.click('#sound');
  await page.waitForFunction(() => document.querySelector('#sound').getAttribute('aria-pressed') === 'true');
  for (let i = 0; i < 50 && soundAnswers.length < 2; i++) await new Promise((r) => setTimeout(r, 100));
  check(
    soundAnswers.length >= 2 && soundAnswers.every((s) => s === 200),
    `turning sound on fetches the samples (${soundAnswers.length})`,
  );

  // The fall page of a hostile name escapes it too.
  const hostile = seeded.find((entry) => entry.name.startsWith('Quote'));
  await page.goto(`${base}/fall/${hostile.code}`, { waitUntil: 'load' });
  const heading = await page.$eval('h1', (e) => e.textContent);
  check(heading.includes(shown(hostile.name)), 'a hostile name heads its fall page as text', heading);
  check((await page.title()).includes(shown(hostile.name)), 'and titles it as text');

  // A mangled code: the 404 page says why.
  const mangled = code.slice(0, 10) + (code[10] === 'A' ? 'B' : 'A') + code.slice(11);
  const bad = await page.goto(`${base}/fall/${mangled}`, { waitUntil: 'load' });
  check(bad.status() === 404, 'a mangled code answers 404', String(bad.status()));
  const why = await page.$eval('.why', (e) => e.textContent);
  check(/mangled/i.test(why), 'and the page says why', why);

  check(dialogs.length === 0, 'no dialog opened', dialogs.join(', '));
  check(elsewhere.length === 0, 'no page asked another host for anything', elsewhere.join(', '));
  check(pageErrors.length === 0, 'no script error', pageErrors.join('; '));
} catch (error) {
  check(false, 'the browser run', error.stack || String(error));
} finally {
  await browser.close();
  service.kill('SIGTERM');
  fs.rmSync(work, { recursive: true, force: true });
  fs.rmSync(profile, { recursive: true, force: true });
}

console.log(`${passes} passed, ${failures} failed`);
process.exit(failures === 0 ? 0 : 1);
