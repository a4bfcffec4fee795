import { useCallback, useEffect, useState } from 'react';
import { confirmQuit } from '../commands';
import { Dashboard } from '../dashboard/dashboard';
import { ConfirmDialog } from '../dialogs/confirm_dialog';
import { t } from '../i18n/texts';
import { Mark } from '../mark';
import { Onboarding } from '../onboarding/onboarding';
import { listen } from '../shell';
import { useSession } from './use_session';

export function App() {
  const { loading, session, refresh, setSession } = useSession();
  const [quitOpen, setQuitOpen] = useState(false);
  const [quitting, setQuitting] = useState(false);

  // Native asks for the quit confirmation while a kill-switch tunnel is up.
  useEffect(() => {
    let unmounted = false;
    let unlisten: (() => Promise<void>) | null = null;
    listen('quit-requested', () => setQuitOpen(true)).then(
      (remove) => {
        if (unmounted) remove().catch(() => {});
        else unlisten = remove;
      },
      () => {},
    );
    return () => {
      unmounted = true;
      unlisten?.().catch(() => {});
    };
  }, []);

  const onSignedOut = useCallback(() => setSession(null), [setSession]);

  const onConfirmQuit = () => {
    setQuitting(true);
    // On success the program ends; only a refusal needs handling.
    confirmQuit().catch(() => {
      setQuitting(false);
      setQuitOpen(false);
    });
  };

  let screen;
  if (loading) screen = <div className="center muted">{t('loading')}</div>;
  else if (session) screen = <Dashboard session={session} onRefresh={refresh} onSignedOut={onSignedOut} />;
  else screen = <Onboarding onAuthenticated={setSession} />;

  return (
    <div className="app">
      <header className="app__header">
        <Mark height={26} />
        <span className="app__wordmark">
          Tolmar<span className="app__wordmark-accent">VPN</span>
        </span>
      </header>
      <main className="app__main">{screen}</main>
      {quitOpen && (
        <ConfirmDialog
          title={t('quit.title')}
          message={t('quit.message')}
          confirmLabel={t('quit.confirm')}
          cancelLabel={t('quit.cancel')}
          busy={quitting}
          onConfirm={onConfirmQuit}
          onCancel={() => setQuitOpen(false)}
        />
      )}
    </div>
  );
}
