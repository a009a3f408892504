// Support page: the device's diagnostics, the analyzer trace switch and
// the support snapshot download.
'use strict';

(function () {
  const { el, byId, setText, request, bytes, amountStatus, dateTime, fillList, fillRows } = MIZO;

  const POLL_MS = 5000;
  const TRACE = '/api/v3/diag/analyzer-trace/';

  function join(parts, separator) {
    return parts.filter((p) => p !== undefined && p !== null && p !== '').join(separator);
  }

  function renderDiagnostics(doc) {
    const reader = doc.reader || {};
    const card = doc.card || {};
    const storage = doc.storage || {};
    const queue = doc.queue || {};
    const audit = doc.audit || {};
    const taxCore = doc.taxCore || {};
    fillList(byId('diagnostics'), [
      ['Proizvođač', doc.manufacturer],
      ['Model', doc.model],
      ['Serijski broj', doc.serialNumber],
      ['Verzija softvera', (doc.version || '') + (doc.fakeMode ? ' • RAZVOJNI' : '')],
      ['Build', join([doc.commit, doc.buildTime], ' • ')],
      ['Rad neprekidno', doc.uptime],
      [
        'Čitač / kartica',
        (reader.connected ? 'povezan' : 'nije povezan') + ' / ' + (card.present ? 'prisutna' : 'odsutna'),
      ],
      ['Skladište', join([storage.tier, storage.freeBytes === undefined ? null : bytes(storage.freeBytes)], ' • ')],
      ['Red', queue.depth === undefined ? null : queue.depth + ' / ' + queue.capacity],
      ['Iščitavanje', (audit.required ? 'potrebno' : 'nije potrebno') + ' • ' + (audit.pending || 0) + ' paketa'],
      ['Iznos na SE', amountStatus(audit)],
      ['Poslednje iščitavanje završeno', dateTime(audit.lastCompletedAt) || 'još nije'],
      ['SUF — poslednja komunikacija', dateTime(taxCore.lastSuccessAt)],
      ['Režim rada', doc.mode === 'SYSTEM_SERVICE' ? 'Sistemski servis' : 'Portable (korisnički)'],
      ['Direktorijum podataka', doc.dataDir],
    ]);
  }

  async function pollDiagnostics() {
    try {
      const res = await request('/api/v3/ui');
      if (res.ok && res.data) renderDiagnostics(res.data);
    } catch (e) {
      // the values stay as they are
    }
  }

  async function pollTrace() {
    let res;
    try {
      res = await request(TRACE + 'status');
    } catch (e) {
      return;
    }
    if (!res.ok || !res.data) {
      setText('trace-state', 'nedostupno');
      return;
    }
    const status = res.data.status || {};
    setText('trace-state', status.active ? 'SNIMA SE' : 'ISKLJUČENO');
    setText('trace-session', status.sessionId || '—');
    setText('trace-count', status.active ? String(status.count || 0) : '—');
    fillRows(byId('trace-files'), res.data.files || [], (f) => [
      f.name || '',
      el('span', { className: 'nowrap' }, bytes(f.size)),
      el('a', { href: TRACE + 'files/' + encodeURIComponent(f.id), download: f.name || '' }, 'Preuzmi'),
    ], 3, 'Nema trace sesija.');
  }

  async function traceAction(action) {
    setText('trace-result', '…');
    try {
      const res = await request(TRACE + action, { method: 'POST' });
      setText('trace-result', res.ok ? '' : 'greška');
    } catch (e) {
      setText('trace-result', 'greška');
    }
    pollTrace();
  }

  byId('trace-start').addEventListener('click', () => traceAction('start'));
  byId('trace-stop').addEventListener('click', () => traceAction('stop'));

  byId('snapshot').addEventListener('click', async () => {
    setText('snapshot-result', 'Kreiranje…');
    try {
      const res = await fetch('/api/v3/support-snapshot', { method: 'POST', cache: 'no-store' });
      if (!res.ok) {
        setText('snapshot-result', 'Greška pri kreiranju snimka.');
        return;
      }
      const url = URL.createObjectURL(await res.blob());
      const link = el('a', { href: url, download: 'mizo-support.zip', hidden: true });
      document.body.append(link);
      link.click();
      link.remove();
      setTimeout(() => URL.revokeObjectURL(url), 60000);
      setText('snapshot-result', 'Snimak preuzet.');
    } catch (e) {
      setText('snapshot-result', 'Greška pri kreiranju snimka.');
    }
  });

  pollDiagnostics();
  pollTrace();
  setInterval(pollDiagnostics, POLL_MS);
  setInterval(pollTrace, POLL_MS);
})();
