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

  // Why the service would pass over a commands file of this name, or null
  // when it takes it. Its rule: 1 to 64 of A-Z, a-z, 0-9, ".", "_" and "-",
  // then ".commands" exactly (the endpoint's upload name pattern).
  const SUFFIX = '.commands';
  function ignoredBecause(name) {
    if (!name.endsWith(SUFFIX)) return 'završetak imena mora biti „.commands“, malim slovima';
    const stem = name.slice(0, -SUFFIX.length);
    if (stem.length < 1 || stem.length > 64) return 'ime pre „.commands“ mora imati od 1 do 64 znaka';
    if (!/^[A-Za-z0-9._-]+$/.test(stem)) {
      return 'ime sme da sadrži samo slova bez kvačica (A–Z, a–z), cifre, tačku, crticu i donju crtu';
    }
    return null;
  }

  // The path of a chosen file below the chosen folder ("sub/NAME.commands"
  // for one in a subfolder). The browser hands over the files of every
  // subfolder too, as paths that begin with the chosen folder's name.
  function pathInFolder(file) {
    const parts = (file.webkitRelativePath || file.name).split('/');
    return parts.length > 1 ? parts.slice(1).join('/') : file.name;
  }

  byId('folder').addEventListener('change', () => {
    const found = Array.from(byId('folder').files || []).filter((f) => f.name.toLowerCase().endsWith(SUFFIX));
    // Only the folder's own files: the service keeps one file per name, so
    // a subfolder's file of the same name would replace the folder's own.
    const whyIgnored = (f) =>
      pathInFolder(f) !== f.name
        ? 'nalazi se u podfolderu, a šalju se samo datoteke iz samog izabranog foldera'
        : ignoredBecause(f.name);
    commands = found.filter((f) => whyIgnored(f) === null);
    const ignored = found.filter((f) => whyIgnored(f) !== null);
    byId('commands').replaceChildren(
      ...(commands.length === 0
        ? [el('li', { className: 'note' }, 'nema datoteka komandi u folderu')]
        : commands.map((f) => el('li', null, f.name))),
    );
    byId('ignored').replaceChildren(
      ...ignored.map((f) => el('li', null, pathInFolder(f) + ' — zanemareno: ' + whyIgnored(f) + '.')),
    );
    byId('ignored-block').hidden = ignored.length === 0;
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
      el('span', { className: 'nowrap' }, bytes(x.bytes, ['B', 'KB', 'MB'])),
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
