// Test invoice page: an invoice request composed by hand, sent only by the
// button to the same endpoint the POS applications use, and its answer with
// the official codes explained.
'use strict';

(function () {
  const { el, byId, setText, request } = MIZO;

  const ID_CHARS = 'ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789';
  const PAYMENT_TYPES = ['Cash', 'Card', 'Check', 'WireTransfer', 'Voucher', 'MobileMoney', 'Other'];
  // Optional header keys in request order; dateAndTimeOfIssue comes last and
  // is never left out.
  const OPTIONAL_KEYS = ['cashier', 'buyerId', 'buyerCostCenterId', 'referentDocumentNumber', 'referentDocumentDT'];
  const HEADER_FIELDS = OPTIONAL_KEYS.concat(['dateAndTimeOfIssue']);

  const CODES = {
    1100: 'Skladište je popunjeno 90%.',
    1300: 'Kartica nije prisutna — ubacite bezbednosni element.',
    1400: 'Potrebno je iščitavanje (audit) bezbednosnog elementa.',
    1500: 'Potreban je PIN — verifikujte PIN pa pokušajte ponovo.',
    2100: 'PIN nije ispravan.',
    2110: 'Kartica je zaključana (nema preostalih PIN pokušaja).',
    2210: 'Bezbednosni element je zaključan.',
    2220: 'Greška u komunikaciji sa bezbednosnim elementom.',
    2230: 'Neusklađen protokol bezbednosnog elementa.',
    2310: 'Neispravne poreske oznake — koristite oznaku iz aktivne poreske grupe.',
    2400: 'Nije konfigurisano — poreske stope još nisu učitane (sačekajte inicijalizaciju).',
    2800: 'Nedostaje obavezno polje (najčešće dateAndTimeOfIssue).',
    2801: 'Vrednost polja je predugačka.',
    2802: 'Vrednost polja je prekratka.',
    2803: 'Neispravna dužina polja (npr. RequestId duži od 32 znaka).',
    2804: 'Vrednost polja je van dozvoljenog opsega.',
    2805: 'Neispravna vrednost polja.',
    2806: 'Neispravan format podataka — proverite JSON, brojeve i datum.',
    2807: 'Lista je prekratka — nema stavki ili nema plaćanja.',
    2808: 'Lista je predugačka.',
    2809: 'Bezbednosni element je istekao.',
    3000: 'SDC vreme nije validno.',
  };

  // The invoice endpoint refuses a RequestId it has signed a different
  // request under.
  const REUSED_REQUEST_ID =
    'RequestId je već upotrebljen za drugi račun — izaberite „Novi RequestId“ pa pošaljite ponovo.';
  const NO_ANSWER =
    'Greška u komunikaciji: MIZO servis nije odgovorio, pa nije poznato da li je račun izdat.';

  // The QR code is drawn this wide at most (CSS pixels).
  const QR_MAX_WIDTH = 260;

  let taxLabels = [];
  let qrModules = null; // modules across the shown QR image, quiet zone included; null when unknown

  function newRequestId() {
    let id = 'T';
    for (let i = 0; i < 11; i++) id += ID_CHARS[Math.floor(Math.random() * ID_CHARS.length)];
    return id;
  }

  // The browser's local time as year-month-dayThh:mm:ss, without zone.
  function localNow() {
    const d = new Date();
    const p = (n) => String(n).padStart(2, '0');
    return (
      d.getFullYear() + '-' + p(d.getMonth() + 1) + '-' + p(d.getDate()) +
      'T' + p(d.getHours()) + ':' + p(d.getMinutes()) + ':' + p(d.getSeconds())
    );
  }

  // A number field; empty counts as 0.
  function number(input) {
    const text = input.value.trim();
    return text === '' ? 0 : Number(text);
  }

  function input(name, placeholder, value, type) {
    // the type first: a value is sanitised by the type it is set under
    return el('input', {
      type: type || 'text',
      step: type === 'number' ? 'any' : undefined,
      name,
      placeholder,
      value: value || '',
      autocomplete: 'off',
      'aria-label': placeholder,
    });
  }

  function removeButton() {
    const button = el('button', { type: 'button', className: 'secondary', title: 'Ukloni' }, '×');
    button.addEventListener('click', () => {
      button.closest('.row').remove();
      preview();
    });
    return button;
  }

  function addItem(values) {
    const v = values || {};
    const labels = input('labels', 'Oznake', v.labels);
    labels.placeholder = taxLabels.join(', ') || 'Oznake';
    byId('items').append(
      el(
        'div',
        { className: 'row item' },
        input('name', 'Naziv', v.name),
        input('gtin', 'GTIN', v.gtin),
        input('quantity', 'Količina', v.quantity === undefined ? '1' : v.quantity, 'number'),
        input('unitPrice', 'Jed. cena', v.unitPrice, 'number'),
        labels,
        removeButton(),
      ),
    );
  }

  function addPayment(values) {
    const v = values || {};
    const type = el('select', { name: 'paymentType', 'aria-label': 'Vrsta plaćanja' },
      ...PAYMENT_TYPES.map((t) => el('option', { value: t }, t)));
    type.value = v.paymentType || 'Cash';
    byId('payments').append(
      el('div', { className: 'row payment' }, type, input('amount', 'Iznos', v.amount, 'number'), removeButton()),
    );
  }

  function field(row, name) {
    return row.querySelector('[name="' + name + '"]');
  }

  function buildRequest() {
    const items = Array.from(byId('items').querySelectorAll('.item')).map((row) => {
      const quantity = number(field(row, 'quantity'));
      const unitPrice = number(field(row, 'unitPrice'));
      const item = {
        name: field(row, 'name').value,
        quantity,
        unitPrice,
        // rounded to the 4 decimals an amount can have, so that binary
        // floating point (0.1 × 3) adds no stray digits
        totalAmount: Math.round(quantity * unitPrice * 10000) / 10000,
        labels: field(row, 'labels').value.split(',').map((l) => l.replace(/\s+/g, '')).filter((l) => l !== ''),
      };
      const gtin = field(row, 'gtin').value.trim();
      if (gtin !== '') item.gtin = gtin;
      return item;
    });
    const payment = Array.from(byId('payments').querySelectorAll('.payment')).map((row) => ({
      paymentType: field(row, 'paymentType').value,
      amount: number(field(row, 'amount')),
    }));
    const req = {
      invoiceType: byId('invoiceType').value,
      transactionType: byId('transactionType').value,
      items,
      payment,
    };
    for (const key of OPTIONAL_KEYS) {
      const value = byId(key).value.trim();
      if (value !== '') req[key] = value;
    }
    req.dateAndTimeOfIssue = byId('dateAndTimeOfIssue').value.trim() || localNow();
    return req;
  }

  function preview() {
    setText('request-preview', JSON.stringify(buildRequest(), null, 2));
  }

  // A code with its explanation; property refines "2805".
  function explainCode(code, property) {
    const c = String(code === undefined || code === null ? '' : code).replace(/"/g, '').trim();
    const prop = String(property || '').toLowerCase();
    if (c === '2805' && prop === 'payment') return '2805 — Prazna lista plaćanja.';
    if (c === '2805' && (prop === 'invoicetype' || prop === 'transactiontype')) {
      return '2805 — Nepoznata vrednost (dozvoljeno: Normal/ProForma/Copy/Training/Advance, Sale/Refund).';
    }
    return Object.prototype.hasOwnProperty.call(CODES, c) ? c + ' — ' + CODES[c] : c;
  }

  function explainFailure(data, text) {
    if (data && typeof data === 'object' && Array.isArray(data.modelState)) {
      const entries = data.modelState.map(
        (entry) =>
          (entry.property || '(telo zahteva)') + ' → ' +
          (entry.errors || []).map((code) => explainCode(code, entry.property)).join('; '),
      );
      if (entries.length > 0) return entries.join('  |  ');
      return data.message || text;
    }
    if (data && typeof data === 'object' && !Array.isArray(data) && data.error !== undefined) {
      return explainCode(data.error);
    }
    if (data !== undefined && (typeof data !== 'object' || data === null)) return explainCode(data);
    return explainCode(text);
  }

  // Modules across a QR code image, its quiet zone included, read from its
  // pixels: the first dark run from the top left is the top edge of a
  // finder pattern, 7 modules long. null when the image is no such code.
  function modulesAcross(img) {
    const width = img.naturalWidth;
    const height = img.naturalHeight;
    if (width === 0 || height === 0) return null;
    const canvas = el('canvas', { width, height });
    const context = canvas.getContext('2d', { willReadFrequently: true });
    context.drawImage(img, 0, 0);
    const pixels = context.getImageData(0, 0, width, height).data;
    const dark = (x, y) => {
      const i = (y * width + x) * 4;
      return pixels[i + 3] >= 128 && pixels[i] + pixels[i + 1] + pixels[i + 2] < 384;
    };
    for (let y = 0; y < height; y++) {
      for (let x = 0; x < width; x++) {
        if (!dark(x, y)) continue;
        let run = 0;
        while (x + run < width && dark(x + run, y)) run++;
        const module = run / 7;
        return Number.isInteger(module) && width % module === 0 ? width / module : null;
      }
    }
    return null;
  }

  // Draws the QR code with a whole number of device pixels per module, as
  // wide as fits up to QR_MAX_WIDTH: scaled by any other factor its modules
  // come out uneven, and a reader fails on what the screen shows.
  function fitQR() {
    const qr = byId('r-qr');
    if (!qr.getAttribute('src') || !qr.complete) return;
    const ratio = window.devicePixelRatio || 1;
    const style = getComputedStyle(qr.parentElement);
    const own = getComputedStyle(qr);
    const room =
      qr.parentElement.clientWidth - parseFloat(style.paddingLeft) - parseFloat(style.paddingRight) -
      parseFloat(own.paddingLeft) - parseFloat(own.paddingRight);
    const widest = Math.min(QR_MAX_WIDTH, room) * ratio;
    let devicePixels;
    if (qrModules === null) devicePixels = Math.min(qr.naturalWidth, Math.floor(widest));
    else devicePixels = Math.max(1, Math.floor(widest / qrModules)) * qrModules;
    qr.style.width = devicePixels / ratio + 'px';
    qr.style.height = devicePixels / ratio + 'px';
  }

  function clearQR() {
    const qr = byId('r-qr');
    qr.removeAttribute('src');
    qr.hidden = true;
    qrModules = null;
  }

  function showQR(base64) {
    const qr = byId('r-qr');
    qr.hidden = true;
    qrModules = null;
    qr.onload = () => {
      qrModules = modulesAcross(qr);
      qr.hidden = false;
      fitQR();
    };
    qr.src = 'data:image/gif;base64,' + base64;
  }

  // The answer card back to "no answer".
  function clearAnswer() {
    for (const id of ['r-status', 'r-code', 'r-number', 'r-counter', 'r-time', 'r-total', 'r-journal', 'r-raw']) {
      setText(id, '—');
    }
    const link = byId('r-url');
    link.removeAttribute('href');
    link.textContent = '—';
    clearQR();
  }

  function showAnswer(status, text, data) {
    clearAnswer();
    setText('r-status', String(status));
    const link = byId('r-url');
    const signed = data && typeof data === 'object' && !Array.isArray(data) && 'invoiceNumber' in data;
    const shown = (value) => (value === undefined || value === null || value === '' ? '—' : String(value));
    if (signed) {
      setText('r-code', shown(data.messages));
      setText('r-number', shown(data.invoiceNumber));
      setText('r-counter', shown(data.invoiceCounter));
      setText('r-time', shown(data.sdcDateTime));
      setText('r-total', shown(data.totalAmount));
      if (data.verificationUrl) link.href = data.verificationUrl;
      link.textContent = shown(data.verificationUrl);
      if (data.verificationQRCode) showQR(data.verificationQRCode);
      setText('r-journal', shown(data.journal));
    } else if (status === 409) {
      setText('r-code', REUSED_REQUEST_ID);
    } else {
      setText('r-code', explainFailure(data, text));
    }
    setText('r-raw', text === '' ? '—' : text);
  }

  async function send() {
    const button = byId('send');
    button.disabled = true;
    setText('send-result', 'Slanje…');
    clearAnswer();
    const req = buildRequest();
    const headers = { 'Content-Type': 'application/json' };
    const requestId = byId('requestId').value.trim();
    if (requestId !== '') headers.RequestId = requestId;
    try {
      const res = await fetch('/api/v3/invoices', {
        method: 'POST',
        cache: 'no-store',
        headers,
        body: JSON.stringify(req),
      });
      const text = await res.text();
      let data;
      try {
        data = JSON.parse(text);
      } catch (e) {
        data = undefined;
      }
      showAnswer(res.status, text, data);
      setText('send-result', res.ok ? 'Račun izdat.' : 'Greška (HTTP ' + res.status + ')');
      // A signed invoice's RequestId names that invoice: sent again with
      // any other request it is refused.
      if (res.ok) byId('requestId').value = newRequestId();
    } catch (e) {
      // The browser's own text of the failure is English and says nothing
      // of whether the request arrived.
      clearAnswer();
      setText('send-result', NO_ANSWER);
    }
    button.disabled = false;
    preview();
  }

  function loadExample() {
    byId('invoiceType').value = 'Normal';
    byId('transactionType').value = 'Sale';
    byId('cashier').value = '1';
    for (const key of HEADER_FIELDS) if (key !== 'cashier') byId(key).value = '';
    byId('items').replaceChildren();
    byId('payments').replaceChildren();
    addItem({ name: 'Test artikal', quantity: '1', unitPrice: '100.00', labels: taxLabels[0] || '' });
    addPayment({ paymentType: 'Cash', amount: '100.00' });
    preview();
  }

  async function loadTaxLabels() {
    let res;
    try {
      res = await request('/api/v3/status');
    } catch (e) {
      setText('labels-hint', 'Nije moguće učitati poreske oznake.');
      return;
    }
    if (!res.ok || !res.data) {
      setText('labels-hint', 'Nije moguće učitati poreske oznake.');
      return;
    }
    const group = res.data.currentTaxRates;
    const labels = [];
    for (const category of (group && group.taxCategories) || []) {
      for (const rate of category.taxRates || []) {
        if (rate.label && !labels.includes(rate.label)) labels.push(rate.label);
      }
    }
    taxLabels = labels;
    if (labels.length === 0) {
      setText('labels-hint', 'Nema učitane poreske grupe — proverite konfiguraciju/PIN.');
      return;
    }
    const groupId = group.groupId === undefined || group.groupId === null ? '?' : group.groupId;
    setText('labels-hint', 'Dostupne poreske oznake (grupa ' + groupId + '): ' + labels.join(', '));
    for (const labelInput of byId('items').querySelectorAll('[name="labels"]')) labelInput.placeholder = labels.join(', ');
  }

  byId('requestId').value = newRequestId();
  byId('new-request-id').addEventListener('click', () => {
    byId('requestId').value = newRequestId();
  });
  byId('add-item').addEventListener('click', () => {
    addItem();
    preview();
  });
  byId('add-payment').addEventListener('click', () => {
    addPayment();
    preview();
  });
  byId('example').addEventListener('click', loadExample);
  byId('send').addEventListener('click', send);
  window.addEventListener('resize', fitQR);
  byId('copy').addEventListener('click', async () => {
    try {
      await navigator.clipboard.writeText(byId('request-preview').textContent);
    } catch (e) {
      // no clipboard in this browser: the text stays selectable
    }
  });
  // Any change of a field or a row rebuilds the preview.
  document.querySelector('main').addEventListener('input', preview);
  document.querySelector('main').addEventListener('change', preview);

  addItem();
  addPayment();
  preview();
  loadTaxLabels();
})();
