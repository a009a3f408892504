// Reports page: the fiscal log's files, each to open in the event viewer or
// to download.
'use strict';

(async function () {
  const { el, byId, setText, request, bytes, dateTime } = MIZO;
  const UNREACHABLE = 'Veza sa MIZO servisom nije dostupna.';

  let res;
  try {
    res = await request('/api/v3/reports');
  } catch (e) {
    setText('reports-message', UNREACHABLE);
    return;
  }
  if (!res.ok || !res.data) {
    setText('reports-message', UNREACHABLE);
    return;
  }
  setText('retention', res.data.retention || '');
  const reports = res.data.reports || [];
  if (reports.length === 0) {
    setText('reports-message', 'Nema izveštaja.');
    return;
  }
  byId('reports').replaceChildren(
    ...reports.map((r) => {
      const id = encodeURIComponent(r.id);
      return el(
        'tr',
        null,
        el('td', null, r.name || ''),
        el('td', null, dateTime(r.modTime) || ''),
        el('td', { className: 'nowrap' }, bytes(r.size, ['B', 'KB', 'MB', 'GB'])),
        el(
          'td',
          { className: 'actions' },
          el('a', { href: '/log.html?id=' + id }, 'Otvori'),
          el('a', { href: '/api/v3/reports/' + id, download: r.name || '' }, 'Preuzmi'),
        ),
      );
    }),
  );
})();
