// The operator console in a real browser: Debian's chromium driven by
// playwright-core against a real `mizo serve --fake-card` on a free loopback
// port, in a temporary home and data directory.
//
// One service and one browser serve every check, pages in sequence: later
// checks rely on earlier ones (the PIN entered on the status page lets the
// test invoice page sign). Every page fails its check on a console error, a
// page error, a dialog or a content security policy violation.
//
// Environment: MIZO_BINARY (the mizo program), MIZO_BROWSER_ARTIFACTS (the
// folder for screenshots), MIZO_REQUIRE_TEST_ENVS=1 (a missing browser
// fails instead of skipping, exit status 77).

import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, execFileSync } from 'node:child_process';
import { once } from 'node:events';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';

const CHROMIUM = '/usr/bin/chromium';
const CHROMIUM_FLAGS = [
  '--headless',
  '--no-sandbox',
  '--disable-gpu',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
];
const TIMEZONE = 'Europe/Belgrade';
const PIN = '8067';
const MARKUP = '<img src=x onerror=alert(1)>';

function unavailable(why) {
  if (process.env.MIZO_REQUIRE_TEST_ENVS === '1') {
    console.error('browser tests cannot run: ' + why);
    process.exit(1);
  }
  console.log('SKIP: browser tests: ' + why);
  process.exit(77);
}

const MIZO = process.env.MIZO_BINARY;
if (!MIZO || !fs.existsSync(MIZO)) unavailable('MIZO_BINARY does not name the mizo program');
if (!fs.existsSync(CHROMIUM)) unavailable(CHROMIUM + ' is missing (scripts/install-deps installs chromium)');
let chromium;
try {
  ({ chromium } = await import('playwright-core'));
} catch (e) {
  unavailable('playwright-core is missing (scripts/install-deps runs npm ci in tests/browser)');
}

const root = fs.mkdtempSync(path.join(os.tmpdir(), 'mizo-browser-'));
const artifacts = process.env.MIZO_BROWSER_ARTIFACTS || path.join(root, 'artifacts');
fs.mkdirSync(artifacts, { recursive: true });

function freePort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.unref();
    server.on('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

// One `mizo serve --fake-card` in the test's home, temporary folder, data
// directory and empty configuration.
class Service {
  constructor(env) {
    this.extraEnv = env || {};
    this.output = '';
  }

  env() {
    for (const d of ['home', 'tmp', 'data']) fs.mkdirSync(path.join(root, d), { recursive: true });
    const config = path.join(root, 'config.json');
    fs.writeFileSync(config, '{}');
    return {
      PATH: '/usr/bin:/bin',
      HOME: path.join(root, 'home'),
      TMPDIR: path.join(root, 'tmp'),
      MIZO_CONFIG: config,
      MIZO_DATA_DIR: path.join(root, 'data'),
      MIZO_BIND: '127.0.0.1:' + this.port,
      TZ: TIMEZONE,
      ...this.extraEnv,
    };
  }

  async start() {
    for (let attempt = 0; attempt < 3; attempt++) {
      this.port = await freePort();
      this.base = 'http://127.0.0.1:' + this.port;
      this.output = '';
      this.child = spawn(MIZO, ['serve', '--fake-card'], { env: this.env(), stdio: ['ignore', 'pipe', 'pipe'] });
      this.exited = once(this.child, 'exit');
      for (const stream of [this.child.stdout, this.child.stderr]) stream.on('data', (d) => (this.output += d));
      const deadline = Date.now() + 30000;
      while (Date.now() < deadline && this.child.exitCode === null) {
        try {
          const res = await fetch(this.base + '/health');
          if (res.status === 200) return;
        } catch (e) {
          // not listening yet
        }
        await new Promise((r) => setTimeout(r, 50));
      }
      if (this.child.exitCode === null) break;
      if (!this.output.includes('address already in use')) break;
    }
    throw new Error('mizo serve did not start:\n' + this.output);
  }

  async stop() {
    if (!this.child || this.child.exitCode !== null) return;
    this.child.kill('SIGTERM');
    const timer = setTimeout(() => this.child.kill('SIGKILL'), 15000);
    await this.exited;
    clearTimeout(timer);
  }

  url(p) {
    return this.base + p;
  }
}

let service;
let browser;

before(async () => {
  service = new Service({ MIZO_ENABLE_TEST_INVOICE_UI: '1' });
  await service.start();
  browser = await chromium.launch({ executablePath: CHROMIUM, args: CHROMIUM_FLAGS, headless: true });
});

after(async () => {
  if (browser) await browser.close();
  if (service) await service.stop();
  fs.rmSync(root, { recursive: true, force: true });
});

// A fresh browser context and page that records what must not happen, and
// every fetch the page's scripts make (synchronously, so counting them does
// not depend on network timing). The browser reports each unsuccessful
// answer as a console error of its own; those are accepted only for the
// paths in options.failing (answers the check provokes), and a refused
// connection only with options.refused. options.context adds options of the
// browser context (viewport, colour scheme).
async function openPage(target, options) {
  const opts = options || {};
  const failing = opts.failing || [];
  const context = await browser.newContext({
    acceptDownloads: true,
    timezoneId: TIMEZONE,
    locale: 'sr-RS',
    ...(opts.context || {}),
  });
  context.setDefaultTimeout(20000);
  const page = await context.newPage();
  const problems = [];
  page.on('console', (m) => {
    if (m.type() !== 'error') return;
    const text = m.text();
    const where = m.location().url ? new URL(m.location().url).pathname : '';
    if (/^Failed to load resource: the server responded with a status of \d+/.test(text) && failing.includes(where)) return;
    if (opts.refused && /^Failed to load resource: net::ERR_CONNECTION_REFUSED/.test(text)) return;
    problems.push('console error: ' + text + (where ? ' (' + where + ')' : ''));
  });
  page.on('pageerror', (e) => problems.push('page error: ' + e.message));
  page.on('dialog', (d) => {
    problems.push('dialog: ' + d.message());
    d.dismiss().catch(() => {});
  });
  await page.addInitScript(() => {
    window.__csp = [];
    document.addEventListener('securitypolicyviolation', (e) =>
      window.__csp.push(e.violatedDirective + ' ' + e.blockedURI),
    );
    window.__fetches = [];
    const original = window.fetch;
    window.fetch = function (input, init) {
      const body = init && init.body;
      window.__fetches.push({
        url: typeof input === 'string' ? input : input.url,
        method: (init && init.method) || 'GET',
        form: body instanceof FormData ? [...body.entries()].map(([k, v]) => k + '=' + (v.name || v)) : null,
      });
      return original.apply(this, arguments);
    };
  });
  if (opts.beforeGoto) await opts.beforeGoto(page);
  if (target) await page.goto(service.url(target));
  return {
    page,
    problems,
    // The fetches of the page so far whose URL includes part.
    fetches: (part) => page.evaluate((p) => window.__fetches.filter((f) => f.url.includes(p)), part),
    async close() {
      const csp = await page.evaluate(() => window.__csp).catch(() => []);
      await context.close();
      assert.deepEqual(problems.concat(csp.map((v) => 'CSP violation: ' + v)), []);
    },
  };
}

async function screenshot(page, name) {
  await page.screenshot({ path: path.join(artifacts, name + '.png'), fullPage: true });
}

async function textOf(page, selector) {
  return (await page.locator(selector).textContent()).trim();
}

// The number of lines each match of pattern takes in the element's text
// (the distinct tops of its characters' boxes), as [text, lines] pairs.
// The page rebuilds its lists on every refresh, so the element found may be
// off the page, without boxes, by the time it is measured: it is then found
// and measured again.
async function linesOfMatches(locator, pattern) {
  for (let attempt = 1; ; attempt++) {
    const lines = await measureLinesOfMatches(locator, pattern);
    if (lines !== null || attempt === 10) return lines;
  }
}

async function measureLinesOfMatches(locator, pattern) {
  return locator.evaluate(
    (node, [source, flags]) => {
      if (!node.isConnected) return null;
      const pieces = [];
      let text = '';
      const walker = document.createTreeWalker(node, NodeFilter.SHOW_TEXT);
      for (let n = walker.nextNode(); n; n = walker.nextNode()) {
        pieces.push([n, text.length]);
        text += n.data;
      }
      const top = (offset) => {
        const [n, start] = pieces.findLast(([, s]) => s <= offset);
        const range = document.createRange();
        range.setStart(n, offset - start);
        range.setEnd(n, offset - start + 1);
        return Math.round(range.getClientRects()[0].top);
      };
      return [...text.matchAll(new RegExp(source, flags))].map((m) => {
        const tops = new Set();
        for (let i = m.index; i < m.index + m[0].length; i++) if (text[i].trim() !== '') tops.add(top(i));
        return [m[0], tops.size];
      });
    },
    [pattern.source, pattern.flags.includes('g') ? pattern.flags : pattern.flags + 'g'],
  );
}

test('Console.FilesAsServed', async () => {
  const index = await fetch(service.url('/'));
  assert.equal(index.status, 200);
  assert.equal(index.headers.get('content-type'), 'text/html; charset=utf-8');
  assert.match(await index.text(), /<html lang="sr">/);

  const redirect = await fetch(service.url('/index.html'), { redirect: 'manual' });
  assert.equal(redirect.status, 301);
  assert.equal(redirect.headers.get('location'), './');

  const script = await fetch(service.url('/app.js'));
  assert.equal(script.status, 200);
  assert.match(script.headers.get('content-type'), /^text\/javascript/);

  const missing = await fetch(service.url('/nope.html'));
  assert.equal(missing.status, 404);
  assert.equal(await missing.text(), '404 page not found\n');

  for (const page of ['/', '/reports.html', '/log.html', '/support.html', '/local-audit.html', '/test-invoice.html']) {
    const res = await fetch(service.url(page));
    assert.equal(res.status, 200, page);
    assert.match(res.headers.get('content-security-policy'), /script-src 'self';/, page);
    const html = await res.text();
    for (const m of html.matchAll(/<script\b[^>]*>([\s\S]*?)<\/script>/g)) {
      assert.equal(m[1], '', page + ': a <script> element holds code');
    }
  }
});

test('Console.StatusPage', async () => {
  // The first answers are held back, to see the page before any came.
  let release;
  const released = new Promise((r) => (release = r));
  const { page, close } = await openPage('/', {
    beforeGoto: (p) =>
      p.route('**/api/v3/ui', async (route) => {
        await released;
        await route.continue();
      }),
  });
  assert.equal(await textOf(page, '#conn-text'), 'povezivanje…');
  assert.equal(await textOf(page, '#banner-label'), 'Pokretanje…');
  assert.match(await page.getAttribute('#banner', 'class'), /sev-PROGRESS/);
  release();

  await page.locator('#conn-text', { hasText: 'Povezano' }).waitFor();
  await page.locator('#banner-label', { hasText: 'Potreban je PIN' }).waitFor();
  assert.match(await page.getAttribute('#banner', 'class'), /sev-ATTENTION/);
  assert.equal(await page.locator('.nav-test').isVisible(), true, 'the test invoice link is shown when enabled');
  assert.equal(await page.locator('#pin-form').isVisible(), true);
  await screenshot(page, 'status-before-pin');

  // The field is empty by the time the request leaves.
  let fieldAtRequest;
  let body;
  await page.route('**/api/v3/pin', async (route) => {
    fieldAtRequest = await page.inputValue('#pin-input');
    body = route.request().postData();
    await route.continue();
  });
  await page.fill('#pin-input', PIN);
  await page.click('#pin-form button[type=submit]');
  await page.locator('#pin-result', { hasText: 'PIN verifikovan' }).waitFor();
  assert.equal(fieldAtRequest, '');
  assert.deepEqual(JSON.parse(body), { pin: PIN });

  const doc = await (await fetch(service.url('/api/v3/ui'))).json();
  assert.equal(doc.readyToSign, true);
  await page.locator('#banner-label', { hasText: doc.overall.label }).waitFor();
  assert.match(await page.getAttribute('#banner', 'class'), new RegExp('sev-' + doc.overall.severity));
  await page.locator('#pin-form').waitFor({ state: 'hidden' });
  await screenshot(page, 'status-after-pin');
  await close();
});

// The status page with the service gone: the last verdict must not stay
// on show. The banner says the connection is lost in the neutral colour and
// the cards and alert lines read as stale until the next good answer; a
// failed connection and an unsuccessful status count alike.
test('Console.StatusPageWhileUnreachable', async (t) => {
  const LOST = 'Veza sa MIZO servisom nije dostupna';
  let failure = null; // null: the service answers
  const { page, close } = await openPage(null, {
    refused: true,
    failing: ['/api/v3/ui'],
    beforeGoto: (p) =>
      p.route('**/api/v3/ui', (route) => {
        if (failure === null) return route.continue();
        if (failure === 'refused') return route.abort('connectionrefused');
        return route.fulfill({ status: failure, contentType: 'application/json', body: '{"error":"x"}' });
      }),
  });
  // The opacity each element is drawn with, its ancestors' included.
  const opacities = (selector) =>
    page.locator(selector).evaluateAll((nodes) =>
      nodes.map((n) => {
        let o = 1;
        for (let e = n; e; e = e.parentElement) o *= Number(getComputedStyle(e).opacity);
        return o;
      }),
    );
  // Shown as connected with fresh cards, or as lost with stale ones.
  async function expectState(lost, verdict) {
    await page.locator('#conn-text', { hasText: lost ? LOST : 'Povezano' }).waitFor();
    await page.locator('#banner-label', { hasText: lost ? LOST : verdict.label }).waitFor();
    assert.match(await page.getAttribute('#banner', 'class'), lost ? /\bsev-NEUTRAL\b/ : new RegExp('\\bsev-' + verdict.severity + '\\b'));
    const dimmed = (await opacities('.grid .card, #alerts li')).filter((o) => o < 1).length;
    const shown = (await opacities('.grid .card, #alerts li')).length;
    assert.equal(dimmed, lost ? shown : 0, 'cards and alert lines stale exactly while the service is lost');
    assert.equal(await page.locator('#stale-note').isVisible(), lost);
  }

  await page.goto(service.url('/'));
  const doc = await (await fetch(service.url('/api/v3/ui'))).json();
  assert.equal(doc.overall.label, 'Spremno za izdavanje računa');
  await expectState(false, doc.overall);
  for (const how of ['refused', 503]) {
    await t.test('StatusPage.Lost.' + how, async () => {
      failure = how;
      await expectState(true);
      assert.match(await textOf(page, '#stale-note'), /poslednj/i);
      assert.doesNotMatch(await textOf(page, '#banner'), /Spremno/);
      await screenshot(page, 'status-lost-' + how);
      failure = null;
      await expectState(false, doc.overall);
    });
  }
  await close();

  await t.test('StatusPage.NeverConnected', async () => {
    const { page: fresh, close: closeFresh } = await openPage(null, {
      refused: true,
      beforeGoto: (p) => p.route('**/api/v3/ui', (route) => route.abort('connectionrefused')),
    });
    await fresh.goto(service.url('/'));
    await fresh.locator('#banner-label', { hasText: LOST }).waitFor();
    assert.match(await fresh.getAttribute('#banner', 'class'), /\bsev-NEUTRAL\b/);
    assert.equal(await fresh.locator('#stale-note').isVisible(), false, 'nothing shown yet, so nothing stale');
    await closeFresh();
  });
});

test('Console.StatusPageSaysWhyPackagesWereQuarantined', async () => {
  // The service's own document, with a quarantined package of each kind:
  // only the first was rejected by TaxCore.
  const { page, close } = await openPage('/', {
    beforeGoto: (p) =>
      p.route('**/api/v3/ui', async (route) => {
        const response = await route.fetch();
        const doc = await response.json();
        doc.recovery = {
          unresolvedSignIntents: 0,
          ambiguousOperations: 0,
          quarantineCount: 4,
          quarantineReasons: { rejectedByTaxCore: 1, corruptedPackage: 1, packageNameTaken: 1 },
          warning: true,
        };
        await route.fulfill({ response, json: doc });
      }),
  });
  const line = page.locator('#alerts li.sev-BLOCKING', { hasText: 'karantinu' });
  await line.waitFor();
  assert.equal(
    (await line.textContent()).trim(),
    'Problem sa fiskalnim podacima: 1 audit paket(a) u karantinu — TaxCore je trajno odbio paket; ' +
      '1 audit paket(a) u karantinu — fajl paketa je oštećen; ' +
      '1 audit paket(a) u karantinu — ponovo sastavljen pri oporavku potpisa, a ime paketa zauzima drugi fajl; ' +
      '1 audit paket(a) u karantinu — razlog nije zabeležen. Kontaktirajte podršku.',
  );
  await close();
});

// The service's own document with the given PIN state and banner severity;
// null for either keeps the service's. Every answer has its own uptime, so
// that a check can wait for the page to have drawn a given answer.
function uiDocument(base, { pin = null, severity = null, served = 0 }) {
  const doc = { ...base, uptime: 'odgovor ' + served };
  if (pin !== null) doc.pin = { ...base.pin, state: pin };
  if (severity !== null) doc.overall = { ...base.overall, severity, label: 'Stanje ' + severity };
  return doc;
}

// The result line under the PIN field speaks of the PIN state it saw: it
// goes once that state is gone (a restarted service asks for the PIN again,
// the service is out of reach) and stays while it holds.
test('Console.StatusPagePINResult', async (t) => {
  const LOST = 'Veza sa MIZO servisom nije dostupna';
  const base = await (await fetch(service.url('/api/v3/ui'))).json();
  // name, status of the PIN answer, PIN state right after it and later
  // (null: no answer), the result line shown then
  for (const [name, status, after, later, shown] of [
    ['VerifiedThenRestarted', 200, 'VERIFIED', 'REQUIRED', ''],
    ['VerifiedThenLost', 200, 'VERIFIED', null, ''],
    ['VerifiedAndHeld', 200, 'VERIFIED', 'VERIFIED', 'PIN verifikovan'],
    ['WrongAndStillRequired', 400, 'REQUIRED', 'REQUIRED', 'PIN nije ispravan'],
  ]) {
    await t.test('PINResult.' + name, async () => {
      let pin = 'REQUIRED';
      let served = 0;
      const { page, close } = await openPage(null, {
        refused: true,
        failing: ['/api/v3/pin'],
        beforeGoto: async (p) => {
          await p.clock.install();
          await p.route('**/api/v3/ui', (route) =>
            pin === null
              ? route.abort('connectionrefused')
              : route.fulfill({ json: uiDocument(base, { pin, served: ++served }) }),
          );
          await p.route('**/api/v3/pin', (route) => route.fulfill({ status, json: status === 200 ? {} : { error: 'x' } }));
        },
      });
      await page.goto(service.url('/'));
      await page.locator('#pin-form').waitFor();
      pin = after;
      const polled = page.waitForResponse('**/api/v3/ui');
      await page.fill('#pin-input', '1234');
      await page.click('#pin-form button[type=submit]');
      await page.locator('#pin-result', { hasText: status === 200 ? 'PIN verifikovan' : 'PIN nije ispravan' }).waitFor();
      await polled;
      await page.locator('#footer-uptime', { hasText: new RegExp('odgovor ' + served + '$') }).waitFor();

      pin = later;
      await page.clock.runFor(2000);
      if (later === null) await page.locator('#conn-text', { hasText: LOST }).waitFor();
      else await page.locator('#footer-uptime', { hasText: new RegExp('odgovor ' + served + '$') }).waitFor();
      assert.equal(await textOf(page, '#pin-result'), shown);
      await close();
    });
  }
});

// The banner's icon is drawn, not a character of a font: the fonts a
// Debian system has by default lack some of them (the clock, U+23F1, shows
// as an empty box).
test('Console.StatusIconsNeedNoFont', async () => {
  const LOST = 'Veza sa MIZO servisom nije dostupna';
  const base = await (await fetch(service.url('/api/v3/ui'))).json();
  let severity = 'PROGRESS';
  const { page, close } = await openPage(null, {
    refused: true,
    beforeGoto: async (p) => {
      await p.clock.install();
      await p.route('**/api/v3/ui', (route) =>
        severity === null ? route.abort('connectionrefused') : route.fulfill({ json: uiDocument(base, { severity }) }),
      );
    },
  });
  const icon = (selector) =>
    page.locator(selector).evaluate((node) => {
      const svg = node.querySelector('svg');
      const box = svg ? svg.getBoundingClientRect() : { width: 0, height: 0 };
      return { text: node.textContent.trim(), drawing: svg ? svg.innerHTML : '', width: box.width, height: box.height };
    });
  await page.goto(service.url('/'));
  const drawings = new Map();
  for (const s of ['OK', 'ATTENTION', 'BLOCKING', 'PROGRESS', null]) {
    severity = s;
    await page.clock.runFor(2000);
    await page.locator('#banner-label', { hasText: s === null ? LOST : 'Stanje ' + s }).waitFor();
    const shown = await icon('#banner-icon');
    assert.equal(shown.text, '', String(s) + ': no character stands for the icon');
    assert.ok(shown.drawing !== '' && shown.width >= 20 && shown.height >= 20, String(s) + ': ' + JSON.stringify(shown));
    drawings.set(s, shown.drawing);
  }
  assert.equal(new Set(['OK', 'ATTENTION', 'BLOCKING', 'PROGRESS'].map((s) => drawings.get(s))).size, 4);
  assert.equal(drawings.get(null), drawings.get('PROGRESS'), 'a lost connection shows the clock');
  await screenshot(page, 'status-icon-lost');

  await page.goto(service.url('/test-invoice.html'));
  const warning = await icon('.banner .icon');
  assert.equal(warning.text, '');
  assert.equal(warning.drawing, drawings.get('ATTENTION'));
  await close();
});

// Text on the buttons reads at a contrast of at least 4.5:1 in both colour
// schemes (the page has primary and secondary buttons).
test('Console.ButtonContrast', async (t) => {
  for (const colorScheme of ['light', 'dark']) {
    await t.test('ButtonContrast.' + colorScheme, async () => {
      const { page, close } = await openPage('/test-invoice.html', { context: { colorScheme } });
      await page.locator('#labels-hint', { hasText: 'Dostupne poreske oznake' }).waitFor();
      const contrasts = await page.locator('button:visible').evaluateAll((buttons) => {
        const luminance = (colour) => {
          const [r, g, b] = colour.match(/[\d.]+/g).slice(0, 3).map((v) => {
            const c = Number(v) / 255;
            return c <= 0.04045 ? c / 12.92 : ((c + 0.055) / 1.055) ** 2.4;
          });
          return 0.2126 * r + 0.7152 * g + 0.0722 * b;
        };
        return buttons.map((b) => {
          const style = getComputedStyle(b);
          const [hi, lo] = [luminance(style.color), luminance(style.backgroundColor)].sort((x, y) => y - x);
          return [b.id || b.textContent.trim(), Math.round(((hi + 0.05) / (lo + 0.05)) * 100) / 100];
        });
      });
      assert.ok(contrasts.some(([id]) => id === 'send'), 'the primary button is checked');
      assert.deepEqual(contrasts.filter(([, ratio]) => ratio < 4.5), []);
      await close();
    });
  }
});

test('Console.EventViewerShowsMarkupAsText', async () => {
  // A refused invoice writes its RequestId into the fiscal log.
  const refused = await fetch(service.url('/api/v3/invoices'), {
    method: 'POST',
    headers: { 'Content-Type': 'application/json', RequestId: MARKUP },
    body: '{"invoiceType":"Normal","transactionType":"Sale","items":[],"payment":[]}',
  });
  assert.equal(refused.ok, false);
  await refused.text();

  const { page, close } = await openPage('/reports.html');
  const open = page.locator('#reports a', { hasText: 'Otvori' }).first();
  await open.waitFor();
  await open.click();
  await page.waitForURL(/\/log\.html\?id=/);
  await page.locator('#events td', { hasText: MARKUP }).first().waitFor();
  assert.equal(await page.locator('#events img').count(), 0);
  await screenshot(page, 'event-viewer');
  await close();
});

test('Console.EventViewerFilterAndLive', async () => {
  const { page, fetches, close } = await openPage(null, { beforeGoto: (p) => p.clock.install() });
  await page.goto(service.url('/log.html?id=mizo.log'));
  await page.locator('#log-title', { hasText: 'događaja' }).waitFor();

  const warn = page.waitForRequest((r) => new URL(r.url()).searchParams.get('level') === 'WARN');
  await page.selectOption('#level', 'WARN');
  const sent = new URL((await warn).url());
  assert.equal(sent.pathname, '/api/v3/reports/mizo.log/events');
  assert.equal(sent.searchParams.get('limit'), '500');
  await page.locator('#events tr').first().waitFor();
  for (const level of await page.locator('#events tr td:nth-child(2)').allTextContents()) assert.equal(level, 'WARN');

  const count = async () => (await fetches('/events')).length;
  const start = await count();
  await page.check('#live');
  for (let i = 1; i <= 3; i++) {
    await page.clock.runFor(3000);
    assert.equal(await count(), start + i, 'one request every 3 s while live');
  }
  await page.uncheck('#live');
  await page.clock.runFor(12000);
  assert.equal(await count(), start + 3, 'no request once live is off');
  await close();
});

// Dates in the event viewer as on the reports page (sr-RS, local time),
// each on one line however narrow the window; the raw RFC 3339 text is not
// what the operator reads.
test('Console.EventViewerDates', async (t) => {
  const times = ['2025-03-01T10:15:30.123456789+01:00', '2025-05-17T12:03:09Z'];
  const events = times.map((time, i) => ({
    time,
    level: 'INFO',
    category: 'FISCAL',
    event: 'INVOICE_SIGNED',
    requestId: 'R' + i,
    invoiceNumber: 'AB12CD34-AB12CD34-' + (i + 1),
    message: 'račun potpisan',
    raw: JSON.stringify({ time, level: 'INFO', category: 'FISCAL', event: 'INVOICE_SIGNED' }),
  }));
  const expected = times
    .map((time) => new Date(time).toLocaleString('sr-RS', { timeZone: TIMEZONE }))
    .reverse();
  const { page, close } = await openPage(null, {
    beforeGoto: async (p) => {
      await p.setViewportSize({ width: 560, height: 800 });
      await p.route('**/api/v3/reports/mizo.log/events?*', (route) =>
        route.fulfill({ json: { name: 'mizo.log', count: events.length, truncated: false, events } }),
      );
    },
  });
  await page.goto(service.url('/log.html?id=mizo.log'));
  for (const raw of [false, true]) {
    await t.test('EventViewer.Dates' + (raw ? '.Raw' : ''), async () => {
      if (raw) await page.check('#raw');
      await page.locator('#events tr td', { hasText: raw ? 'INVOICE_SIGNED' : 'AB12CD34-AB12CD34-2' }).first().waitFor();
      const cells = page.locator('#events tr td:first-child');
      assert.deepEqual(await cells.allTextContents(), expected);
      assert.deepEqual(
        await cells.evaluateAll((nodes) => nodes.map((n) => n.title)),
        times.map((time) => 'Vreme u dnevniku: ' + time).reverse(),
        'the tooltip says what it shows',
      );
      for (let i = 0; i < expected.length; i++) {
        assert.deepEqual(await linesOfMatches(cells.nth(i), /.+/), [[expected[i], 1]]);
      }
      await screenshot(page, 'event-viewer-dates' + (raw ? '-raw' : ''));
    });
  }
  await close();
});

// An amount and its unit (and the bracket that closes it) stay whole on a
// narrow screen, on the status and support pages; the limit is the largest
// the card can report.
test('Console.AmountsStayWhole', async (t) => {
  const LIMIT = 1099511627776;
  const FISCALIZED = LIMIT - 12345678;
  const rsd = (units) =>
    (units / 10000).toLocaleString('sr-RS', { minimumFractionDigits: 2, maximumFractionDigits: 2 }) + ' RSD';
  for (const [target, dl, label, width] of [
    ['/', '#card-audit', 'Iznos na SE (Amount Status)', 360],
    ['/', '#card-audit', 'Iznos na SE (Amount Status)', 700],
    ['/support.html', '#diagnostics', 'Iznos na SE', 360],
  ]) {
    await t.test('Amounts' + target + '@' + width, async () => {
      const { page, close } = await openPage(null, {
        beforeGoto: async (p) => {
          await p.setViewportSize({ width, height: 900 });
          await p.route('**/api/v3/ui', async (route) => {
            const response = await route.fetch();
            const doc = await response.json();
            doc.audit = { ...doc.audit, fiscalizedAmount: FISCALIZED, amountLimit: LIMIT };
            await route.fulfill({ response, json: doc });
          });
        },
      });
      await page.goto(service.url(target));
      const value = page.locator(dl + ' dt', { hasText: label }).locator('xpath=following-sibling::dd[1]');
      await value.locator('text=/limit/').waitFor();
      assert.deepEqual(await linesOfMatches(value, /[\d.]+,\d\d\s+RSD\)?/), [
        [rsd(FISCALIZED), 1],
        [rsd(LIMIT) + ')', 1],
      ]);
      await screenshot(page, 'amounts' + target.replace(/\W/g, '-') + width);
      await close();
    });
  }
});

test('Console.ReportsPage', async () => {
  const { page, close } = await openPage('/reports.html');
  const row = page.locator('#reports tr', { hasText: 'mizo.log' });
  await row.waitFor();
  assert.equal(await row.locator('a', { hasText: 'Otvori' }).getAttribute('href'), '/log.html?id=mizo.log');
  assert.equal(await row.locator('a', { hasText: 'Preuzmi' }).getAttribute('href'), '/api/v3/reports/mizo.log');
  assert.match(await textOf(page, '#retention'), /^Izveštaji se čuvaju/);
  await close();
});

test('Console.SupportPage', async (t) => {
  const { page, close } = await openPage('/support.html');
  await page.locator('#diagnostics dd', { hasText: 'RAZVOJNI' }).waitFor();

  await t.test('Support.SnapshotDownload', async () => {
    const downloaded = page.waitForEvent('download');
    await page.click('#snapshot');
    const download = await downloaded;
    assert.equal(download.suggestedFilename(), 'mizo-support.zip');
    const file = path.join(root, 'mizo-support.zip');
    await download.saveAs(file);
    execFileSync('unzip', ['-t', file], { stdio: 'pipe' });
    const listing = execFileSync('unzip', ['-Z1', file], { encoding: 'utf8' }).split('\n');
    assert.ok(listing.includes('ui-state.json'), listing.join(' '));
    await page.locator('#snapshot-result', { hasText: 'Snimak preuzet.' }).waitFor();
  });

  await t.test('Support.TraceStartStop', async () => {
    await page.locator('#trace-state', { hasText: 'ISKLJUČENO' }).waitFor();
    await page.click('#trace-start');
    await page.locator('#trace-state', { hasText: 'SNIMA SE' }).waitFor();
    assert.notEqual(await textOf(page, '#trace-session'), '—');
    await page.click('#trace-stop');
    await page.locator('#trace-state', { hasText: 'ISKLJUČENO' }).waitFor();
    await page.locator('#trace-files a', { hasText: 'Preuzmi' }).first().waitFor();
  });

  await screenshot(page, 'support');
  await close();
});

test('Console.LocalAuditPage', async () => {
  const { page, fetches, close } = await openPage('/local-audit.html');
  await page.locator('#commands li', { hasText: 'nema datoteka komandi u folderu' }).waitFor();
  await page.locator('#exports td', { hasText: 'Još nema izvoza.' }).waitFor();
  const folder = path.join(root, 'commands');
  fs.mkdirSync(folder, { recursive: true });
  // The service takes only names of its own rule (letters A-Z, digits, dot,
  // hyphen and underscore, 1 to 64 of them, then ".commands" in lower case);
  // the page lists the others as ignored, with the reason, and sends none.
  const longName = 'A'.repeat(65) + '.commands';
  fs.writeFileSync(path.join(folder, 'OTHER.commands'), '[]');
  const ignored = [
    ['UPPER.COMMANDS', /malim slovima/],
    ['upper.Commands', /malim slovima/],
    ['sa razmakom.commands', /samo slova/],
    ['šifra.commands', /samo slova/],
    [longName, /64/],
    ['.commands', /64/],
  ];
  for (const [name] of ignored) fs.writeFileSync(path.join(folder, name), '[]');
  fs.writeFileSync(path.join(folder, 'notes.txt'), 'not sent');
  await page.setInputFiles('#folder', folder);
  await page.locator('#ignored li', { hasText: /^UPPER\.COMMANDS — / }).waitFor();
  assert.deepEqual(await page.locator('#commands li').allTextContents(), ['OTHER.commands']);
  const shown = await page.locator('#ignored li').allTextContents();
  assert.equal(shown.length, ignored.length, shown.join(' | '));
  for (const [name, reason] of ignored) {
    const line = shown.find((l) => l.startsWith(name + ' — '));
    assert.ok(line, name + ' is listed as ignored: ' + shown.join(' | '));
    assert.match(line, /zanemaren/);
    assert.match(line, reason);
  }
  await screenshot(page, 'local-audit-ignored');

  await page.click('#run');
  const [sent] = (await fetches('/api/v3/local-audit/export')).filter((f) => f.method === 'POST');
  assert.deepEqual(sent.form, ['commands=OTHER.commands']);
  await page.locator('#run-message', { hasText: 'Gotovo. Preuzmite ZIP i predajte ga na portalu.' }).waitFor();
  assert.equal(await textOf(page, '#result-state'), 'Završeno');
  const zip = await page.getAttribute('#result-zip', 'href');
  const id = zip.match(/^\/api\/v3\/local-audit\/exports\/([0-9]{8}-[0-9]{6}(-[0-9]+)?)\/zip$/)[1];
  // The service keeps what it accepted; the other files never left the
  // browser.
  const stored = fs.readdirSync(path.join(root, 'data', 'local-audit', id));
  assert.ok(stored.includes('OTHER.commands'), stored.join(' '));
  for (const name of ['notes.txt', 'UPPER.COMMANDS']) assert.ok(!stored.includes(name), stored.join(' '));
  await page.locator('#exports tr', { hasText: id }).locator('a', { hasText: 'Preuzmi ZIP' }).waitFor();
  await screenshot(page, 'local-audit');
  await close();
});

// Of the chosen folder only its own files count: a subfolder's file would
// otherwise be sent too, and one of the same name would replace the
// folder's own in the export. The subfolder's files are listed as ignored.
test('Console.LocalAuditTakesOnlyTheFolderItself', async () => {
  const folder = path.join(root, 'nested');
  fs.mkdirSync(path.join(folder, 'staro', 'dublje'), { recursive: true });
  // The card's own commands file (it is run), empty in two spellings.
  fs.writeFileSync(path.join(folder, 'TEST0001.commands'), '[]');
  fs.writeFileSync(path.join(folder, 'staro', 'TEST0001.commands'), '[ ]');
  fs.writeFileSync(path.join(folder, 'staro', 'dublje', 'MORE.commands'), '[]');
  fs.writeFileSync(path.join(folder, 'staro', 'notes.txt'), 'not a commands file');
  const { page, fetches, close } = await openPage('/local-audit.html');
  await page.setInputFiles('#folder', folder);
  await page.locator('#commands li', { hasText: 'TEST0001.commands' }).first().waitFor();
  assert.deepEqual(await page.locator('#commands li').allTextContents(), ['TEST0001.commands']);
  const ignored = await page.locator('#ignored li').allTextContents();
  assert.deepEqual(ignored.map((l) => l.split(' — ')[0]).sort(), ['staro/TEST0001.commands', 'staro/dublje/MORE.commands']);
  for (const line of ignored) assert.match(line, /zanemareno: .*podfolder/, line);

  await page.click('#run');
  await page.locator('#run-message', { hasText: 'Gotovo.' }).waitFor();
  const [sent] = (await fetches('/api/v3/local-audit/export')).filter((f) => f.method === 'POST');
  assert.deepEqual(sent.form, ['commands=TEST0001.commands']);
  const id = (await page.getAttribute('#result-zip', 'href')).split('/')[5];
  const stored = path.join(root, 'data', 'local-audit', id, 'TEST0001.commands');
  assert.equal(fs.readFileSync(stored, 'utf8'), '[]');
  await screenshot(page, 'local-audit-subfolder');
  await close();
});

test('Console.TestInvoicePage', async (t) => {
  const { page, fetches, close } = await openPage('/test-invoice.html', { failing: ['/api/v3/invoices'], refused: true });
  await page.locator('#labels-hint', { hasText: 'Dostupne poreske oznake (grupa 1): ' }).waitFor();
  assert.match(await page.inputValue('#requestId'), /^T[A-Z0-9]{11}$/);
  assert.deepEqual(await fetches('/api/v3/invoices'), [], 'loading the page sends no invoice');
  const labels = (await textOf(page, '#labels-hint')).split(': ')[1].split(', ');

  // The RequestId of the last signed invoice.
  let signedId;
  // Sends the form and resolves to the RequestId it was sent with.
  async function send() {
    const posted = page.waitForRequest((r) => r.url().endsWith('/api/v3/invoices') && r.method() === 'POST');
    await page.click('#send');
    return (await posted).headers()['requestid'];
  }

  await t.test('TestInvoice.SignsTheExample', async () => {
    await page.click('#example');
    assert.equal(await page.inputValue('#items [name=labels]'), labels[0]);
    const fieldBefore = await page.inputValue('#requestId');
    const posted = page.waitForRequest((r) => r.url().endsWith('/api/v3/invoices') && r.method() === 'POST');
    await page.click('#send');
    const request = await posted;
    const sent = JSON.parse(request.postData());
    assert.deepEqual(Object.keys(sent), ['invoiceType', 'transactionType', 'items', 'payment', 'cashier', 'dateAndTimeOfIssue']);
    assert.match(sent.dateAndTimeOfIssue, /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d$/);
    assert.equal(request.headers()['requestid'], fieldBefore);
    await page.locator('#send-result', { hasText: 'Račun izdat.' }).waitFor();
    assert.equal(await textOf(page, '#r-status'), '200');
    assert.notEqual(await textOf(page, '#r-number'), '—');
    const qr = page.locator('#r-qr');
    await qr.waitFor();
    assert.match(await qr.getAttribute('src'), /^data:image\/gif;base64,R0lGOD/);
    assert.ok(await qr.evaluate((img) => img.complete && img.naturalWidth > 0), 'the QR image decodes');
    signedId = fieldBefore;
    const renewed = await page.inputValue('#requestId');
    assert.match(renewed, /^T[A-Z0-9]{11}$/);
    assert.notEqual(renewed, signedId, 'a signed invoice\'s RequestId is not offered again');
    await screenshot(page, 'test-invoice-signed');
  });

  // As shown on a screen of device scale 1, the QR code reads back as the
  // verification URL.
  await t.test('TestInvoice.QRCodeReadsFromTheScreen', async () => {
    const file = path.join(root, 'qr-on-screen.png');
    await page.locator('#r-qr').screenshot({ path: file });
    const read = execFileSync('zbarimg', ['--quiet', '--raw', file], { encoding: 'utf8' }).trim();
    assert.equal(read, await page.getAttribute('#r-url', 'href'));
  });

  // A send that gets no answer says so in Serbian, and the answer of the
  // invoice before it no longer shows as if it were this one's.
  await t.test('TestInvoice.FailedSendClearsTheAnswer', async () => {
    await page.route('**/api/v3/invoices', (route) => route.abort('connectionrefused'));
    await send();
    await page.locator('#send-result', { hasText: 'Greška u komunikaciji' }).waitFor();
    await page.unroute('**/api/v3/invoices');
    assert.doesNotMatch(await textOf(page, '#send-result'), /Failed to fetch/);
    assert.match(await textOf(page, '#send-result'), /nije poznato/);
    for (const id of ['#r-status', '#r-code', '#r-number', '#r-counter', '#r-time', '#r-total', '#r-url', '#r-journal', '#r-raw']) {
      assert.equal(await textOf(page, id), '—', id);
    }
    assert.equal(await page.locator('#r-qr').isVisible(), false);
  });

  await t.test('TestInvoice.SendsAgainAfterASuccess', async () => {
    const sentWith = await send();
    await page.locator('#r-status', { hasText: /^\d+$/ }).waitFor();
    assert.equal(await textOf(page, '#send-result'), 'Račun izdat.');
    assert.notEqual(sentWith, signedId);
    signedId = sentWith;
  });

  await t.test('TestInvoice.ExplainsAReusedRequestId', async () => {
    await page.fill('#requestId', signedId);
    await page.fill('#items [name=unitPrice]', '99');
    await page.fill('#payments [name=amount]', '99');
    await send();
    await page.locator('#send-result', { hasText: 'Greška (HTTP 409)' }).waitFor();
    assert.match(await textOf(page, '#r-code'), /^RequestId je već upotrebljen za drugi račun/);
    assert.equal(await page.inputValue('#requestId'), signedId, 'a refused RequestId stays for the operator to see');
  });

  await t.test('TestInvoice.ExplainsARefusal', async () => {
    await page.click('#new-request-id');
    await page.fill('#items [name=labels]', 'Q');
    await page.click('#send');
    await page.locator('#send-result', { hasText: 'Greška (HTTP 400)' }).waitFor();
    assert.equal(
      await textOf(page, '#r-code'),
      'items[0].labels[0] → 2310 — Neispravne poreske oznake — koristite oznaku iz aktivne poreske grupe.',
    );
    assert.equal(await textOf(page, '#r-number'), '—');
    assert.equal(await page.locator('#r-qr').isVisible(), false);
  });
  await close();
});

// Nothing scrolls sideways on a screen 360 pixels wide: not the page and
// not a part of it (a table in its scrolling box, a preformatted text), on
// every page, with the service answering and without it; a size stays on
// one line.
test('Console.FitsA360PixelScreen', async (t) => {
  const LOST = 'Veza sa MIZO servisom nije dostupna';
  const folder = path.join(root, 'narrow');
  fs.mkdirSync(folder, { recursive: true });
  fs.writeFileSync(path.join(folder, 'NARROW.commands'), '[]');
  fs.writeFileSync(path.join(folder, 'B'.repeat(70) + '.commands'), '[]');
  // Each page in its fullest state: what it shows once loaded and after
  // its main action.
  const pages = [
    ['/', (page, lost) => page.locator('#conn-text', { hasText: lost ? LOST : 'Povezano' }).waitFor()],
    [
      '/reports.html',
      (page, lost) =>
        lost
          ? page.locator('#reports-message', { hasText: LOST }).waitFor()
          : page.locator('#reports a', { hasText: 'Preuzmi' }).first().waitFor(),
    ],
    [
      '/log.html?id=mizo.log',
      (page, lost) =>
        lost
          ? page.locator('#log-message', { hasText: LOST }).waitFor()
          : page.locator('#events tr').first().waitFor(),
    ],
    [
      '/support.html',
      (page, lost) =>
        lost ? page.waitForLoadState('networkidle') : page.locator('#trace-files a').first().waitFor(),
    ],
    [
      '/local-audit.html',
      async (page, lost) => {
        await page.setInputFiles('#folder', folder);
        await page.click('#run');
        await page.locator('#run-message', { hasText: lost ? LOST : 'Gotovo.' }).waitFor();
        if (!lost) await page.locator('#exports a').first().waitFor();
      },
    ],
    [
      '/test-invoice.html',
      async (page, lost) => {
        await page.locator('#labels-hint', { hasText: lost ? 'Nije moguće' : 'Dostupne' }).waitFor();
        await page.click('#example');
        await page.click('#send');
        await page.locator('#send-result', { hasText: lost ? 'Greška u komunikaciji' : 'Račun izdat.' }).waitFor();
        if (!lost) await page.locator('#r-qr').waitFor();
      },
    ],
  ];
  for (const lost of [false, true]) {
    // One page visits them all: a fresh browser context for each would
    // cost more than the checks.
    const { page, close } = await openPage(null, {
      refused: true,
      context: { viewport: { width: 360, height: 740 } },
      beforeGoto: (p) => (lost ? p.route('**/api/v3/**', (route) => route.abort('connectionrefused')) : null),
    });
    for (const [target, fill] of pages) {
      await t.test('Narrow' + target.replace(/\?.*/, '') + (lost ? '.Unreachable' : ''), async () => {
        await page.goto(service.url(target));
        await fill(page, lost);
        const sideways = await page.evaluate(() => {
          const found = [];
          const doc = document.documentElement;
          if (doc.scrollWidth > doc.clientWidth) found.push('the page is ' + doc.scrollWidth + ' px wide');
          for (const e of document.body.querySelectorAll('*')) {
            if (['INPUT', 'SELECT', 'OPTION', 'TEXTAREA'].includes(e.tagName) || e.closest('[hidden]')) continue;
            if (getComputedStyle(e).overflowX !== 'visible' && e.scrollWidth > e.clientWidth) {
              const name = e.tagName.toLowerCase() + (e.id ? '#' + e.id : '') + (e.className ? '.' + e.className : '');
              found.push(name + ' scrolls, ' + e.scrollWidth + ' px in ' + e.clientWidth + ' px');
            }
          }
          return found;
        });
        await screenshot(page, 'narrow' + target.replace(/\W/g, '-') + (lost ? '-unreachable' : ''));
        assert.deepEqual(sideways, []);
        for (const [size, lines] of await linesOfMatches(page.locator('main'), /\d+(,\d)? [KMGT]?B(?![\p{L}\d])/u)) {
          assert.equal(lines, 1, size + ' on one line');
        }
      });
    }
    await close();
  }
});

test('Console.StatusPageLosesTheService', async () => {
  const { page, close } = await openPage('/', { refused: true });
  await page.locator('#conn-text', { hasText: 'Povezano' }).waitFor();
  await service.stop();
  await page.locator('#conn-text', { hasText: 'Veza sa MIZO servisom nije dostupna' }).waitFor();
  assert.match(await page.getAttribute('#conn', 'class'), /dead/);
  await close();
});

test('Console.TestInvoiceSwitchedOff', async () => {
  service = new Service({ MIZO_ENABLE_TEST_INVOICE_UI: '0' });
  await service.start();
  for (const p of ['/test-invoice.html', '/test-invoice']) {
    const res = await fetch(service.url(p));
    assert.equal(res.status, 404, p);
    assert.equal(await res.text(), '{"error":"test invoice UI disabled"}\n', p);
  }
  assert.equal((await fetch(service.url('/test-invoice.js'))).status, 200);

  const { page, close } = await openPage('/');
  await page.evaluate(() => window.MIZO.navReady);
  assert.equal(await page.locator('.nav-test').isVisible(), false);
  await close();
});
