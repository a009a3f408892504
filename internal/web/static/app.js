// Status page: the operator status document (/api/v3/ui) every 2 s, the PIN
// form and the remote audit button.
'use strict';

(function () {
  const { el, byId, setText, request, fixed, bytes, amountStatus, dateTime, timeOfDay, sevClass, tag, fillList, setIcon } =
    MIZO;

  const POLL_MS = 2000;
  const AUDIT_REENABLE_MS = 3000;

  const PIN_STATES = {
    VERIFIED: ['Verifikovan', 'OK'],
    REQUIRED: ['Potreban', 'ATTENTION'],
    BLOCKED: ['Blokiran', 'BLOCKING'],
    UNKNOWN: ['Nepoznato', 'NEUTRAL'],
  };
  const STORAGE_TIERS = {
    NORMAL: ['Normalno', 'OK'],
    LOW: ['Nisko', 'ATTENTION'],
    CRITICAL: ['Kritično', 'BLOCKING'],
    NO_SPACE: ['Popunjeno', 'BLOCKING'],
  };
  const TAXCORE_STATES = {
    ONLINE: ['Na vezi', 'OK'],
    OFFLINE: ['Nedostupan', 'ATTENTION'],
    UNKNOWN: ['Nepoznato', 'NEUTRAL'],
  };

  // A value of a lookup table as a status label; an unlisted value as it is.
  function mapped(table, value) {
    if (value === undefined || value === null || value === '') return null;
    const entry = table[value];
    return entry ? tag(entry[0], entry[1]) : String(value);
  }

  function yesNo(flag) {
    return flag ? 'DA' : 'NE';
  }

  const LOST = 'Veza sa MIZO servisom nije dostupna';

  let lastAnswerAt = null; // when the last good answer came; null before the first
  let polls = 0; // polls started so far

  // The result of the last PIN entry and the PIN state it speaks of:
  // VERIFIED for a success, otherwise the state of the first poll started
  // after it (null: the poll got no answer). It goes once a later poll
  // shows another state: a restarted service asks for the PIN again, and
  // without an answer the state is not known. afterPoll: the polls started
  // before the result, whose answers say nothing of it.
  let pinOutcome = null; // {state, afterPoll}

  function showPINResult(text, state) {
    setText('pin-result', text);
    pinOutcome = { state, afterPoll: polls };
  }

  function clearPINResult() {
    setText('pin-result', '');
    pinOutcome = null;
  }

  // The PIN state `state` seen by poll number `poll`; null when it got no
  // answer.
  function followPINState(poll, state) {
    if (pinOutcome === null || poll <= pinOutcome.afterPoll) return;
    if (pinOutcome.state === undefined) pinOutcome.state = state;
    else if (pinOutcome.state !== state) clearPINResult();
  }

  function setConnection(live) {
    const conn = byId('conn');
    conn.classList.toggle('live', live);
    conn.classList.toggle('dead', !live);
    setText('conn-text', live ? 'Povezano' : LOST);
    for (const id of ['alerts', 'cards']) byId(id).classList.toggle('stale', !live);
    if (live) byId('stale-note').hidden = true;
    else showLost();
  }

  // Without an answer the device's state is unknown: the banner must not go
  // on showing the last verdict, and what the cards show (if anything came
  // before) is marked as a past answer until the next good one redraws it.
  function showLost() {
    byId('banner').className = 'banner ' + sevClass('NEUTRAL');
    setIcon(byId('banner-icon'), 'PROGRESS');
    setText('banner-label', LOST);
    setText('banner-detail', 'Stanje uređaja nije poznato — nova provera svake ' + POLL_MS / 1000 + ' s.');
    const note = byId('stale-note');
    note.hidden = lastAnswerAt === null;
    if (lastAnswerAt !== null) {
      note.textContent =
        'Podaci ispod su iz poslednjeg odgovora servisa (' + timeOfDay(lastAnswerAt.toISOString()) +
        ') i možda više ne važe.';
    }
  }

  // Seconds with sign, two decimals and a decimal comma.
  function signedSeconds(ms) {
    const sign = ms < 0 ? '−' : '+';
    return sign + (Math.abs(ms) / 1000).toFixed(2).replace('.', ',') + ' s';
  }

  function timeSyncText(doc) {
    const check = doc.timeCheck;
    let text;
    if (doc.timeSync === 'SYNCED' && (!check || check.ok || check.error)) text = 'U redu';
    else if (doc.timeSync === 'SYNCED') text = 'Odstupa';
    else text = doc.timeSync || '—';
    if (check && !check.error) text += ' · odstupanje ' + signedSeconds(Number(check.offsetMs || 0));
    return text;
  }

  // Quarantined packages by why they were set aside; the rest of the count
  // has no recorded reason.
  function quarantineParts(rec) {
    const reasons = rec.quarantineReasons || {};
    const nameTaken = 'ponovo sastavljen pri oporavku potpisa, a ime paketa zauzima drugi fajl';
    const counted = [
      [Number(reasons.rejectedByTaxCore || 0), 'TaxCore je trajno odbio paket'],
      [Number(reasons.corruptedPackage || 0), 'fajl paketa je oštećen'],
      [Number(reasons.packageNameTaken || 0), nameTaken],
    ];
    const rest = Number(rec.quarantineCount || 0) - counted.reduce((sum, [n]) => sum + n, 0);
    counted.push([rest, 'razlog nije zabeležen']);
    return counted.filter(([n]) => n > 0).map(([n, why]) => n + ' audit paket(a) u karantinu — ' + why);
  }

  function recoveryText(rec) {
    const parts = quarantineParts(rec);
    if (rec.unresolvedSignIntents > 0) parts.push(rec.unresolvedSignIntents + ' nedovršen(ih) potpis(a) računa');
    if (rec.ambiguousOperations > 0) parts.push(rec.ambiguousOperations + ' operacija sa neizvesnim ishodom');
    if (parts.length === 0) return 'Otkriven je problem sa fiskalnim podacima. Kontaktirajte podršku.';
    return 'Problem sa fiskalnim podacima: ' + parts.join('; ') + '. Kontaktirajte podršku.';
  }

  function alertLines(doc) {
    const audit = doc.audit || {};
    const storage = doc.storage || {};
    const lines = [];
    if (audit.required) {
      lines.push([
        'ATTENTION',
        'Potrebno je iščitavanje bezbednosnog elementa (iskorišćeno ' + fixed(audit.usagePercent, 1) + '% limita).',
      ]);
    }
    if (storage.tier === 'LOW') lines.push(['ATTENTION', 'Prostor na disku je pri kraju.']);
    if (storage.tier === 'CRITICAL' || storage.tier === 'NO_SPACE') {
      lines.push(['BLOCKING', 'Nedovoljno prostora — fiskalizacija je blokirana.']);
    }
    if (doc.recovery && doc.recovery.warning) lines.push(['BLOCKING', recoveryText(doc.recovery)]);
    if (doc.taxCore && doc.taxCore.status === 'OFFLINE') {
      lines.push(['NEUTRAL', 'SUF trenutno nije dostupan — računi se čuvaju za naknadno iščitavanje.']);
    }
    if (doc.timeSync && doc.timeSync !== 'SYNCED') {
      lines.push(['ATTENTION', 'Sat sistema nije sinhronizovan (' + doc.timeSync + ').']);
    }
    const check = doc.timeCheck;
    if (check && !check.error && !check.ok) {
      lines.push([
        'ATTENTION',
        'Sat računara odstupa od servera vremena (' + (check.server || '') + ') za ' +
          fixed(Number(check.offsetMs || 0) / 1000, 1) + ' s — proverite sinhronizaciju vremena.',
      ]);
    }
    return lines;
  }

  function render(doc) {
    setText('version', (doc.version || '') + (doc.fakeMode ? ' • RAZVOJNI REŽIM' : ''));

    const overall = doc.overall || {};
    byId('banner').className = 'banner ' + sevClass(overall.severity);
    setIcon(byId('banner-icon'), overall.severity);
    setText('banner-label', overall.label || '');
    setText('banner-detail', overall.detail || '');

    byId('alerts').replaceChildren(
      ...alertLines(doc).map(([severity, text]) => el('li', { className: sevClass(severity) }, text)),
    );

    const reader = doc.reader || {};
    const card = doc.card || {};
    const pin = doc.pin || {};
    const cert = doc.certificate || {};
    fillList(byId('card-se'), [
      ['Čitač', reader.connected ? tag(reader.name || 'Povezan', 'OK') : tag('Nije povezan', 'BLOCKING')],
      ['Kartica', yesNo(card.present)],
      ['UID', card.uid],
      ['Verzija SE', card.seVersion],
      ['PIN', mapped(PIN_STATES, pin.state)],
      ['Sertifikat', cert.state === 'VALID' ? tag('Važeći', 'OK') : cert.state ? tag(cert.state, 'ATTENTION') : null],
    ]);

    const audit = doc.audit || {};
    fillList(byId('card-audit'), [
      ['Potrebno iščitavanje', audit.required ? tag('DA', 'ATTENTION') : tag('NE', 'OK')],
      ['Iznos na SE (Amount Status)', amountStatus(audit)],
      ['Iskorišćenost limita', audit.usagePercent === undefined ? null : fixed(audit.usagePercent, 2) + '%'],
      ['Daljinsko iščitavanje', audit.remote],
      ['Lokalno iščitavanje', audit.local],
      ['Dokaz o iščitavanju', audit.poa],
      ['Paketi na čekanju', audit.pending],
      ['Poslednje iščitavanje završeno', dateTime(audit.lastCompletedAt) || 'još nije'],
    ]);

    const queue = doc.queue || {};
    fillList(byId('card-queue'), [
      ['Red', queue.depth === undefined ? null : queue.depth + ' / ' + queue.capacity],
      ['Obrada u toku', queue.active > 0 ? tag('DA', 'ATTENTION') : 'NE'],
      ['Najduže čekanje', queue.oldestQueuedMs === undefined ? null : queue.oldestQueuedMs + ' ms'],
      ['Poslednji račun', doc.lastInvoice && doc.lastInvoice.number],
    ]);

    const storage = doc.storage || {};
    fillList(byId('card-storage'), [
      ['Stanje', mapped(STORAGE_TIERS, storage.tier)],
      [
        'Slobodno',
        storage.freeBytes === undefined ? null : bytes(storage.freeBytes) + ' (' + fixed(storage.freePercent, 1) + '%)',
      ],
      ['Paketi (audit)', audit.pending],
      ['Karantin', audit.quarantine],
    ]);

    const taxCore = doc.taxCore || {};
    const command = doc.command || {};
    fillList(byId('card-taxcore'), [
      ['Stanje', mapped(TAXCORE_STATES, taxCore.status)],
      ['Poslednja komunikacija', dateTime(taxCore.lastSuccessAt)],
      ['Komanda u toku', command.active ? command.name : null],
      ['Sinhronizacija vremena', timeSyncText(doc)],
      ['Konfigurisano', yesNo(doc.initialized)],
    ]);

    const events = doc.events || [];
    byId('events').replaceChildren(
      ...(events.length === 0
        ? [el('li', { className: 'note' }, 'Nema skorašnjih događaja.')]
        : events.map((e) => el('li', null, el('span', { className: 'time' }, timeOfDay(e.at)), e.message || ''))),
    );

    setText(
      'footer-device',
      (doc.manufacturer || 'Tamrik d.o.o.') + ' · Serijski broj: ' + (doc.serialNumber || '') +
        ' · Verzija softvera: ' + (doc.version || ''),
    );
    setText('footer-uptime', 'Rad neprekidno: ' + (doc.uptime || ''));

    byId('pin-form').hidden = pin.state !== 'REQUIRED';
  }

  async function poll() {
    const number = ++polls;
    let res = null;
    try {
      res = await request('/api/v3/ui');
    } catch (e) {
      res = null;
    }
    if (res === null || !res.ok || !res.data) {
      followPINState(number, null);
      setConnection(false);
      return;
    }
    lastAnswerAt = new Date();
    setConnection(true);
    render(res.data);
    followPINState(number, (res.data.pin || {}).state);
  }

  byId('pin-form').addEventListener('submit', async (event) => {
    event.preventDefault();
    const input = byId('pin-input');
    const pin = input.value;
    input.value = '';
    showPINResult('Provera…', undefined);
    try {
      const res = await request('/api/v3/pin', {
        method: 'POST',
        headers: { 'Content-Type': 'application/json' },
        body: JSON.stringify({ pin }),
      });
      if (res.ok) showPINResult('PIN verifikovan', 'VERIFIED');
      else showPINResult('PIN nije ispravan', undefined);
    } catch (e) {
      showPINResult('Greška u komunikaciji', undefined);
    }
    poll();
  });

  byId('audit-button').addEventListener('click', async () => {
    const button = byId('audit-button');
    button.disabled = true;
    setText('audit-result', 'Pokrećem iščitavanje…');
    try {
      const res = await request('/api/v3/diag/audit', { method: 'POST' });
      if (res.ok) setText('audit-result', 'Iščitavanje zatraženo — prati stanje ispod.');
      else setText('audit-result', (res.data && res.data.error) || 'Iščitavanje nije moguće pokrenuti.');
    } catch (e) {
      setText('audit-result', 'Greška u komunikaciji.');
    }
    setTimeout(() => {
      button.disabled = false;
    }, AUDIT_REENABLE_MS);
    poll();
  });

  poll();
  setInterval(poll, POLL_MS);
})();
