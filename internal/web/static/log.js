// Event viewer: the events of one report (?id=...), filtered by the
// service, newest first; optionally reloaded every 3 s.
'use strict';

(function () {
  const { el, byId, setText, request, dateTime } = MIZO;

  const LIVE_MS = 3000;
  const SEARCH_DELAY_MS = 250;
  const LIMIT = 500;

  const id = new URLSearchParams(window.location.search).get('id');
  if (!id) {
    setText('log-message', 'Nije izabrana datoteka dnevnika.');
    return;
  }
  const base = '/api/v3/reports/' + encodeURIComponent(id);
  byId('download').href = base;

  function query() {
    const params = new URLSearchParams();
    params.set('level', byId('level').value);
    params.set('category', byId('category').value);
    const q = byId('search').value;
    if (q.trim() !== '') params.set('q', q);
    if (byId('raw').checked) params.set('raw', '1');
    params.set('limit', String(LIMIT));
    return base + '/events?' + params.toString();
  }

  function cell(text, props) {
    return el('td', props || null, text === undefined || text === null ? '' : String(text));
  }

  // The entry's time as local date and time, whole on one line; on hover
  // the time as the service gives it (to the second, with the zone offset
  // it was written with). Text that is no time is shown as it is.
  function timeCell(text) {
    return cell(dateTime(text) || text, { className: 'nowrap', title: text ? 'Vreme u dnevniku: ' + text : null });
  }

  function row(e, raw) {
    if (e.malformed) {
      return el(
        'tr',
        { className: 'row-malformed' },
        cell(''),
        cell(''),
        cell(''),
        cell('neispravan red'),
        cell(e.raw, { colSpan: 4, className: 'raw' }),
      );
    }
    const tint = e.level === 'ERROR' || e.level === 'WARN' ? 'row-' + e.level : '';
    if (raw) {
      return el('tr', { className: tint }, timeCell(e.time), cell(e.level), cell(e.category), cell(e.raw, { colSpan: 5, className: 'raw' }));
    }
    let details = e.message || '';
    if (e.durationMs) details += ' · ' + e.durationMs + 'ms';
    return el(
      'tr',
      { className: tint },
      timeCell(e.time),
      cell(e.level),
      cell(e.category),
      cell(e.event),
      // named on a narrow screen, where the columns' heads are not shown
      cell(e.requestId, { dataset: { label: 'RequestId' } }),
      cell(e.invoiceNumber, { dataset: { label: 'Račun' } }),
      cell(e.errorCode, { dataset: { label: 'Kod' } }),
      cell(details),
    );
  }

  async function load() {
    const raw = byId('raw').checked;
    let res;
    try {
      res = await request(query());
    } catch (e) {
      setText('log-message', 'Veza sa MIZO servisom nije dostupna.');
      return;
    }
    if (!res.ok || !res.data) {
      setText('log-title', '');
      setText('log-message', 'Dnevnik nije pronađen.');
      byId('events').replaceChildren();
      return;
    }
    const data = res.data;
    setText(
      'log-title',
      (data.name || '') + ' — ' + (data.count || 0) + ' događaja' + (data.truncated ? ' (prikazan je kraj datoteke)' : ''),
    );
    const events = (data.events || []).slice().reverse();
    setText('log-message', events.length === 0 ? 'Nema događaja za zadate filtere.' : '');
    byId('events').replaceChildren(...events.map((e) => row(e, raw)));
  }

  for (const control of ['level', 'category', 'raw']) byId(control).addEventListener('change', load);

  let searchTimer = null;
  byId('search').addEventListener('input', () => {
    clearTimeout(searchTimer);
    searchTimer = setTimeout(load, SEARCH_DELAY_MS);
  });

  let liveTimer = null;
  byId('live').addEventListener('change', () => {
    clearInterval(liveTimer);
    liveTimer = byId('live').checked ? setInterval(load, LIVE_MS) : null;
  });

  byId('refresh').addEventListener('click', load);

  load();
})();
