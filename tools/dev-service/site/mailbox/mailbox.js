'use strict';
// Lists the mails the development service has sent, newest first, and keeps the list current.

(() => {
  const list = document.getElementById('mails');
  const empty = document.getElementById('empty');
  const failed = document.getElementById('failed');
  let shown = '';

  function element(tag, className, text) {
    const node = document.createElement(tag);
    if (className) node.className = className;
    if (text !== undefined) node.textContent = text;
    return node;
  }

  function mailItem(mail) {
    const item = element('li', 'card mail' + (mail.used ? ' used' : ''));
    item.dataset.email = mail.email;
    item.dataset.requestType = mail.requestType;
    const head = element('div', 'mail-head');
    head.append(element('h2', '', mail.subject));
    if (mail.used) head.append(element('span', 'badge', 'Link used'));
    const sent = new Date(mail.sentAt);
    const meta = element('p', 'meta', 'To ' + mail.email + ' · ' + (Number.isNaN(sent.getTime()) ? '' : sent.toLocaleString()));
    const link = element('a', 'mail-link', mail.link);
    link.href = mail.link;
    item.append(head, meta, element('p', '', 'Hello,'), element('p', '', mail.text), link,
      element('p', 'sign-off', 'Thanks, your Keln team'));
    return item;
  }

  async function refresh() {
    let mails;
    try {
      const response = await fetch('mails', { cache: 'no-store' });
      if (!response.ok) throw new Error('status ' + response.status);
      mails = await response.json();
    } catch (error) {
      failed.hidden = false;
      return;
    }
    failed.hidden = true;
    const text = JSON.stringify(mails);
    if (text === shown) return;
    shown = text;
    empty.hidden = mails.length > 0;
    list.replaceChildren(...mails.map(mailItem));
  }

  refresh();
  setInterval(() => { if (!document.hidden) refresh(); }, 2000);
})();
