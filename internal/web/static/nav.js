// Loaded first on every page: the helpers the pages share (window.MIZO) and
// the navigation link to the test invoice page, shown only when the service
// says the page is enabled.
//
// Every value from the service goes into the page as text (textContent),
// never as markup.
'use strict';

window.MIZO = (function () {
  const LOCALE = 'sr-RS';

  // An element with properties (className, href, ...) and children; a
  // string child becomes a text node.
  function el(tag, props, ...children) {
    const node = document.createElement(tag);
    for (const [key, value] of Object.entries(props || {})) {
      if (value === undefined || value === null) continue;
      if (key === 'dataset') Object.assign(node.dataset, value);
      else if (key in node) node[key] = value;
      else node.setAttribute(key, value);
    }
    for (const child of children) {
      if (child === undefined || child === null) continue;
      node.append(typeof child === 'object' ? child : document.createTextNode(String(child)));
    }
    return node;
  }

  function byId(id) {
    return document.getElementById(id);
  }

  function setText(id, text) {
    const node = byId(id);
    if (node) node.textContent = text;
  }

  // fetch without the browser's cache. Resolves to {ok, status, data, text}
  // (data: the decoded JSON or undefined); rejects when no answer came.
  async function request(url, options) {
    const res = await fetch(url, Object.assign({ cache: 'no-store' }, options || {}));
    const text = await res.text();
    let data;
    try {
      data = text === '' ? undefined : JSON.parse(text);
    } catch (e) {
      data = undefined;
    }
    return { ok: res.ok, status: res.status, data, text };
  }

  // A number with exactly `digits` decimals in the locale's form.
  function fixed(value, digits) {
    return Number(value || 0).toLocaleString(LOCALE, {
      minimumFractionDigits: digits,
      maximumFractionDigits: digits,
    });
  }

  // Bytes in B, KB, MB, ... (steps of 1024), one decimal above bytes.
  function bytes(n, units) {
    const list = units || ['B', 'KB', 'MB', 'GB', 'TB'];
    let value = Number(n || 0);
    let i = 0;
    while (value >= 1024 && i < list.length - 1) {
      value /= 1024;
      i++;
    }
    return i === 0 ? value + ' ' + list[0] : fixed(value, 1) + ' ' + list[i];
  }

  // Amounts of the secure element are in units of 10^-4 dinar. An element
  // that keeps the number and its unit on one line: the values' column may
  // break a long word anywhere.
  function amount(units) {
    return el('span', { className: 'nowrap' }, fixed(Number(units || 0) / 10000, 2) + ' RSD');
  }

  // The amount on the secure element with its limit when one is known;
  // null when the document has none.
  function amountStatus(audit) {
    if (!audit || audit.fiscalizedAmount === undefined) return null;
    const shown = el('span', null, amount(audit.fiscalizedAmount));
    if (audit.amountLimit) shown.append('  (limit ', el('span', { className: 'nowrap' }, amount(audit.amountLimit), ')'));
    return shown;
  }

  // A time of the service; null for an absent value or Go's zero time.
  function parseTime(text) {
    if (!text || text.startsWith('0001-01-01')) return null;
    const d = new Date(text);
    return isNaN(d.getTime()) ? null : d;
  }

  function dateTime(text) {
    const d = parseTime(text);
    return d ? d.toLocaleString(LOCALE) : null;
  }

  function timeOfDay(text) {
    const d = parseTime(text);
    return d ? d.toLocaleTimeString(LOCALE) : '';
  }

  // Severity of the service's documents: OK, ATTENTION, BLOCKING, PROGRESS;
  // anything else is neutral.
  function sevClass(severity) {
    return ['OK', 'ATTENTION', 'BLOCKING', 'PROGRESS'].includes(severity) ? 'sev-' + severity : 'sev-NEUTRAL';
  }

  // The status icons, drawn rather than taken from a font (the fonts a
  // system has by default lack some of the symbols): a tick, a triangle, a
  // crossed circle and a clock, in the current text colour on a 24×24 grid.
  const SVG = 'http://www.w3.org/2000/svg';
  const ICON_SHAPES = {
    OK: [['path', { d: 'M4.5 12.5l5 5L19.5 7' }]],
    ATTENTION: [
      ['path', { d: 'M12 3.5L22 20.5H2Z', 'stroke-linejoin': 'round' }],
      ['path', { d: 'M12 10v4.5' }],
      ['circle', { cx: '12', cy: '17.6', r: '0.4' }],
    ],
    BLOCKING: [['circle', { cx: '12', cy: '12', r: '9' }], ['path', { d: 'M5.6 18.4L18.4 5.6' }]],
    PROGRESS: [['circle', { cx: '12', cy: '12', r: '9' }], ['path', { d: 'M12 7v5.5l3.5 2' }]],
  };

  // The icon of a severity; anything but the three verdicts gets the clock.
  function icon(severity) {
    const shapes = ICON_SHAPES[severity] || ICON_SHAPES.PROGRESS;
    const svg = document.createElementNS(SVG, 'svg');
    for (const [key, value] of Object.entries({
      viewBox: '0 0 24 24', fill: 'none', stroke: 'currentColor', 'stroke-width': '2.2', 'stroke-linecap': 'round',
      'aria-hidden': 'true', focusable: 'false',
    })) {
      svg.setAttribute(key, value);
    }
    for (const [tagName, attributes] of shapes) {
      const shape = document.createElementNS(SVG, tagName);
      for (const [key, value] of Object.entries(attributes)) shape.setAttribute(key, value);
      svg.append(shape);
    }
    return svg;
  }

  function setIcon(node, severity) {
    node.replaceChildren(icon(severity));
  }

  // A small rounded status label.
  function tag(text, severity) {
    return el('span', { className: 'tag ' + sevClass(severity) }, text);
  }

  // Fills a <dl> with label/value rows; a value is text or a node, and an
  // absent or empty one shows "—".
  function fillList(dl, rows) {
    dl.replaceChildren();
    for (const [label, value] of rows) {
      const shown = value === undefined || value === null || value === '' ? '—' : value;
      dl.append(el('dt', null, label), el('dd', null, typeof shown === 'object' ? shown : String(shown)));
    }
  }

  // Replaces a table body's rows by one row per item (cells: texts or
  // nodes), or by a single note across columns when there are none.
  function fillRows(tbody, items, cells, columns, emptyText) {
    tbody.replaceChildren(
      ...(items.length === 0
        ? [el('tr', null, el('td', { colSpan: columns, className: 'note' }, emptyText))]
        : items.map((item) => el('tr', null, ...cells(item).map((c) => el('td', null, c))))),
    );
  }

  return {
    el, byId, setText, request, fixed, bytes, amount, amountStatus, parseTime, dateTime, timeOfDay, sevClass, tag,
    fillList, fillRows, setIcon,
  };
})();

// Icons named in the markup (data-icon="ATTENTION") are drawn at once.
for (const node of document.querySelectorAll('[data-icon]')) MIZO.setIcon(node, node.dataset.icon);

// Settles once the links are shown or known to stay hidden.
window.MIZO.navReady = (async function revealTestInvoiceLinks() {
  try {
    const res = await MIZO.request('/api/v3/ui');
    if (!res.ok || !res.data || res.data.testInvoiceEnabled !== true) return;
    for (const link of document.querySelectorAll('.nav-test')) link.hidden = false;
  } catch (e) {
    // no service: the link stays hidden
  }
})();
