import { useState, type FormEvent } from 'react';
import { createAccount, login, type CreateAccountResult, type StatusResult } from '../commands';
import { errorText } from '../errors';
import { t } from '../i18n/texts';
import { AccountReveal } from './account_reveal';

interface Props {
  onAuthenticated: (session: StatusResult) => void;
}

/** First screen without a stored account: create one (then the reveal) or sign in with a number. */
export function Onboarding({ onAuthenticated }: Props) {
  const [mode, setMode] = useState<'choose' | 'login'>('choose');
  const [created, setCreated] = useState<CreateAccountResult | null>(null);
  const [typed, setTyped] = useState('');
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);

  if (created) {
    return <AccountReveal created={created} onContinue={() => onAuthenticated(created.session)} />;
  }

  const create = async () => {
    setBusy(true);
    setError(null);
    try {
      setCreated(await createAccount());
    } catch (e) {
      setError(errorText(e));
    } finally {
      setBusy(false);
    }
  };

  const canSignIn = !busy && typed.trim() !== '';

  const signIn = async (e: FormEvent) => {
    e.preventDefault();
    if (!canSignIn) return;
    setBusy(true);
    setError(null);
    try {
      const session = await login(typed.trim());
      setBusy(false);
      onAuthenticated(session);
    } catch (err) {
      setError(errorText(err));
      setBusy(false);
    }
  };

  const switchTo = (next: 'choose' | 'login') => {
    setError(null);
    setMode(next);
  };

  return (
    <div className="onboarding">
      <div className="onboarding__intro">
        <h1 className="onboarding__title">{t('ob.title')}</h1>
        <p className="muted">{t('ob.subtitle')}</p>
      </div>
      {error !== null && <div className="alert alert--error">{error}</div>}
      {mode === 'choose' ? (
        <div className="stack">
          <button type="button" className="btn btn--primary btn--lg" disabled={busy} onClick={create}>
            {busy ? t('ob.creating') : t('ob.create')}
          </button>
          <button type="button" className="btn btn--ghost" disabled={busy} onClick={() => switchTo('login')}>
            {t('ob.haveAccount')}
          </button>
        </div>
      ) : (
        <form className="stack" onSubmit={signIn}>
          <label className="field">
            <span className="field__label">{t('ob.number')}</span>
            <input
              className="field__input mono"
              type="text"
              inputMode="numeric"
              autoComplete="off"
              autoCapitalize="off"
              spellCheck={false}
              autoFocus
              placeholder="1234 5678 9012 3456"
              value={typed}
              onChange={(e) => setTyped(e.target.value)}
            />
          </label>
          <button type="submit" className="btn btn--primary btn--lg" disabled={!canSignIn}>
            {busy ? t('ob.loggingIn') : t('ob.login')}
          </button>
          <button type="button" className="btn btn--ghost" disabled={busy} onClick={() => switchTo('choose')}>
            {t('ob.back')}
          </button>
        </form>
      )}
    </div>
  );
}
