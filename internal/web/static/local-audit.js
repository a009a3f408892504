// Local audit into a folder: the chosen folder's commands files are sent to
// the service, which runs the export and offers its folder as a ZIP.
'use strict';

(function () {
  const { el, byId, setText, request, bytes, fillRows } = MIZO;

  const EXPORTS = '/api/v3/local-audit/exports';
  const STATES = {
    COMPLETED: 'Završeno',
    PARTIAL: 'Delimično (nedovoljno prostora)',
    ERROR: 'Greška',
  };

  let commands = [];

  function zipLink(id) {
    return EXPORTS + '/' + encodeURIComponent(id) + '/zip';
  }

  byId('folder').addEventListener('change', () => {
    commands = Array.from(byId('folder').files || []).filter((f) => f.name.toLowerCase().endsWith('.commands'));
    byId('commands').replaceChildren(
      ...(commands.length === 0
        ? [el('li', { className: 'note' }, 'nema datoteka komandi u folderu')]
        : commands.map((f) => el('li', null, f.name))),
    );
  });

  function showResult(data) {
    const state = data.error ? 'Greška: ' + data.error : STATES[data.state] || data.state || '';
    setText('result-state', state);
    setText('result-packages', String(data.packagesCopied || 0));
    setText('result-commands', String(data.commandsRun || 0));
    setText('result-path', data.path || '');
    byId('result-zip').href = zipLink(data.id);
    byId('result').hidden = false;
  }

  async function loadExports() {
    let res;
    try {
      res = await request(EXPORTS);
    } catch (e) {
      return;
    }
    if (!res.ok || !res.data) return;
    fillRows(byId('exports'), res.data.exports || [], (x) => [
      x.id || '',
      String(x.files || 0),
      bytes(x.bytes, ['B', 'KB', 'MB']),
      el('a', { href: zipLink(x.id), download: '' }, 'Preuzmi ZIP'),
    ], 4, 'Još nema izvoza.');
  }

  byId('run').addEventListener('click', async () => {
    const button = byId('run');
    button.disabled = true;
    setText('run-message', 'Iščitavanje u toku… ne zatvarajte stranicu.');
    const form = new FormData();
    for (const file of commands) form.append('commands', file, file.name);
    try {
      const res = await request('/api/v3/local-audit/export', { method: 'POST', body: form });
      const data = res.data && typeof res.data === 'object' ? res.data : {};
      if (!res.ok && !data.id) {
        byId('result').hidden = true;
        setText('run-message', 'Nije uspelo: ' + (data.error || res.status));
      } else {
        showResult(data);
        setText('run-message', data.error ? '' : 'Gotovo. Preuzmite ZIP i predajte ga na portalu.');
      }
    } catch (e) {
      setText('run-message', 'Veza sa MIZO servisom nije dostupna.');
    }
    button.disabled = false;
    loadExports();
  });

  loadExports();
})();
