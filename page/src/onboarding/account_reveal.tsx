import { useEffect, useRef, useState } from 'react';
import { copyText } from '../clipboard';
import type { CreateAccountResult } from '../commands';
import { formatAccountNumber } from '../format';
import { t } from '../i18n/texts';

interface Props {
  created: CreateAccountResult;
  onContinue: () => void;
}

const COPIED_MS = 2000;

/** Shows a newly created account number once, until the user says it is saved. */
export function AccountReveal({ created, onContinue }: Props) {
  const [saved, setSaved] = useState(false);
  const [copied, setCopied] = useState(false);
  const timer = useRef<ReturnType<typeof setTimeout>>();

  useEffect(() => () => clearTimeout(timer.current), []);

  const copy = async () => {
    if (!(await copyText(created.account_number))) return;
    setCopied(true);
    clearTimeout(timer.current);
    timer.current = setTimeout(() => setCopied(false), COPIED_MS);
  };

  return (
    <div className="reveal">
      <h1 className="reveal__title">{t('reveal.title')}</h1>
      <p className="muted">{t('reveal.desc')}</p>
      <div className="reveal__number mono" aria-label={t('ob.number')}>
        {formatAccountNumber(created.account_number)}
      </div>
      <button type="button" className="btn btn--ghost" onClick={copy}>
        {copied ? t('reveal.copied') : t('reveal.copy')}
      </button>
      <label className="check">
        <input type="checkbox" checked={saved} onChange={(e) => setSaved(e.target.checked)} />
        <span>{t('reveal.savedCheck')}</span>
      </label>
      <button type="button" className="btn btn--primary btn--lg" disabled={!saved} onClick={onContinue}>
        {t('reveal.continue')}
      </button>
    </div>
  );
}
